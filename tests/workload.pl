#!/usr/bin/perl
# Random workloads for fanrelay's differential tests, each repeatable from its seed:
#   workload.pl input SEED BYTES     an input of about BYTES bytes on standard output: numbered
#                                    lines of random lengths (a few longer than a pipe page),
#                                    the last one cut short for odd seeds
#   workload.pl write SEED FILE      FILE to standard output in chunks of random sizes (1 byte
#                                    to 200 kB) with random pauses between them
#   workload.pl log SEED KIND FILE   a logger: appends its standard input to FILE, as a KIND:
#                                    slow (small reads, a short pause after each), pausing (now
#                                    and then stops reading for up to 0.4 s), dying (exits after
#                                    a random share of the input, to be started again)
# A logger writes out every chunk before it reads the next, and a TERM ends it only between
# the two, so that it never loses what it has read.
use strict;
use warnings;
use Time::HiRes qw(sleep);

my $command = shift // '';

if ($command eq 'input') {
  my ($seed, $bytes) = @ARGV;
  srand($seed);
  my ($n, $size, $out) = (0, 0, '');
  while ($size < $bytes) {
    my $r = rand;
    my $length = $r < 0.9 ? int(rand(120)) : $r < 0.99 ? int(rand(3000)) : 4000 + int(rand(9000));
    my $line = sprintf('%d:%08d:', $seed, $n++);
    $line .= chr(33 + int(rand(94))) x $length;
    $out .= "$line\n";
    $size += length($line) + 1;
  }
  chop $out if $seed % 2 == 1;   # the last line without its newline
  print $out;
  exit 0;
}

if ($command eq 'write') {
  my ($seed, $file) = @ARGV;
  srand($seed + 1);
  open my $in, '<', $file or die "$file: $!\n";
  binmode $in;
  local $/;
  my $data = <$in>;
  my $at = 0;
  while ($at < length $data) {
    my $r = rand;
    my $chunk = $r < 0.3 ? 1 + int(rand(100)) : $r < 0.6 ? 1 + int(rand(8192)) : 1 + int(rand(200000));
    $chunk = length($data) - $at if $at + $chunk > length $data;
    my $piece = substr($data, $at, $chunk);
    while (length $piece) {
      my $n = syswrite(STDOUT, $piece);
      die "write: $!\n" unless defined $n;
      substr($piece, 0, $n) = '';
    }
    $at += $chunk;
    my $p = rand;
    sleep($p < 0.8 ? 0 : $p < 0.98 ? rand(0.01) : rand(0.1));
  }
  exit 0;
}

if ($command eq 'log') {
  my ($seed, $kind, $file) = @ARGV;
  srand($seed ^ $$);
  my $stopping = 0;
  $SIG{TERM} = sub { $stopping = 1 };
  open my $out, '>>', $file or die "$file: $!\n";
  binmode $out;
  my $quota = 100000 + int(rand(1500000));   # for a dying logger
  until ($stopping) {
    my $want = $kind eq 'slow' ? 1 + int(rand(16384)) : 65536;
    $want = $quota if $kind eq 'dying' && $quota < $want;
    my $n = sysread(STDIN, my $buf, $want);
    if (!defined $n) {
      next if $!{EINTR};
      die "read: $!\n";
    }
    last if $n == 0;
    my $at = 0;
    while ($at < $n) {
      my $w = syswrite($out, $buf, $n - $at, $at);
      die "write: $!\n" unless defined $w;
      $at += $w;
    }
    if ($kind eq 'slow') {
      sleep(rand(0.002));
    } elsif ($kind eq 'pausing') {
      sleep(rand(0.4)) if rand() < 0.05;
    } elsif ($kind eq 'dying') {
      $quota -= $n;
      exit 0 if $quota == 0;
    }
  }
  exit 0;
}

die "usage: workload.pl input SEED BYTES | write SEED FILE | log SEED KIND FILE\n";
