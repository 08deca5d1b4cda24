#!/usr/bin/perl
# The service of the systemd tests, and the check of what its loggers received.
#
# numbered-lines.pl write STATE
#   Writes lines "RUN LINE" to standard output as fast as it can, RUN counting the starts of the
#   service (in STATE/runs), LINE counting from 0 in each run. At a SIGTERM it ends after the
#   line it is writing (a line to a FIFO is written whole or not at all) and notes how many
#   lines that run wrote in STATE/RUN.count.
# numbered-lines.pl check STATE FILE...
#   Reads the lines that the loggers received, the FILEs one after the other, and prints
#   "lines=N missing=M gaps=G missing_bytes=B": N lines received; M lines of the runs that
#   never arrived, in G runs of lines in a row, B bytes. Runs whose count is noted are owed
#   every line up to it. Exits 1, naming the line, when a line comes twice or out of order.
#   With TORN_OK=1 in the environment, a line that is not one of the service's or comes
#   before a line that it should follow is a torn one, the head of a line joined to the tail
#   of a later one where bytes were lost (a KILL cuts the stream anywhere): it is left out,
#   and counted at the end of the summary as "torn=T"; its bytes came, and count as received.
use strict;
use warnings;

my $mode = shift // '';
my $state = shift // die "usage: numbered-lines.pl write|check STATE [FILE...]\n";

sub read_number {
  my ($path) = @_;
  open(my $f, '<', $path) or return undef;
  my $n = <$f>;
  close $f;
  return defined $n ? $n + 0 : undef;
}

sub write_number {
  my ($path, $n) = @_;
  open(my $f, '>', "$path.tmp") or die "$path.tmp: $!\n";
  print $f "$n\n";
  close($f) or die "$path.tmp: $!\n";
  rename("$path.tmp", $path) or die "$path: $!\n";
}

if ($mode eq 'write') {
  my $run = (read_number("$state/runs") // 0) + 1;
  write_number("$state/runs", $run);
  my $stop = 0;
  $SIG{TERM} = sub { $stop = 1 };
  my $n = 0;
  while (!$stop) {
    my $line = "$run $n\n";
    my $written = syswrite(STDOUT, $line);
    if (!defined $written) {
      next if $!{EINTR};
      die "write: $!\n";
    }
    die "short write\n" if $written != length $line;
    $n++;
  }
  write_number("$state/$run.count", $n);
  exit 0;
}

die "usage: numbered-lines.pl write|check STATE [FILE...]\n" unless $mode eq 'check';
my ($lines, $missing, $gaps, $missing_bytes) = (0, 0, 0, 0);
my ($run, $next) = (0, 0);   # the run being read, and the line it owes next
my $lose = sub {             # lines $from to $to - 1 of run $r never came
  my ($r, $from, $to) = @_;
  return if $to <= $from;
  $missing += $to - $from;
  $gaps++;
  $missing_bytes += length("$r $_\n") for $from .. $to - 1;
};
my $end_run = sub {          # run $run is over: what its count owes and did not come
  my $count = read_number("$state/$run.count");
  $lose->($run, $next, $count) if $run > 0 && defined $count;
};
my $torn = 0;
my $torn_ok = ($ENV{TORN_OK} // '') eq '1';
my $parse = sub { $_[0] =~ /^(\d+) (\d+)\n\z/ ? ($1, $2) : () };
my $take = sub {             # one line that is no torn one
  my ($file, $line) = @_;
  my ($r, $n) = $parse->($line) or die "$file: not a line of the service: $line";
  if ($r != $run) {
    die "$file: run $r after run $run: $line" if $r < $run;
    $end_run->();
    $lose->($_, 0, read_number("$state/$_.count") // 0) for $run + 1 .. $r - 1;
    ($run, $next) = ($r, 0);
  }
  die "$file: line $n of run $r twice or out of order (after line " . ($next - 1) . ")\n"
    if $n < $next;
  $lose->($r, $next, $n);
  $next = $n + 1;
  $lines++;
};
# Whether a line is torn, seen beside the line after it (undef at the end).
my $is_torn = sub {
  my ($line, $after) = @_;
  my ($r, $n) = $parse->($line) or return 1;
  return 0 unless defined $after;
  my ($ar, $an) = $parse->($after) or return 0;
  return $r > $ar || ($r == $ar && $n >= $an) ? 1 : 0;
};
for my $file (@ARGV) {
  open(my $f, '<', $file) or die "$file: $!\n";
  my $held;
  while (my $line = <$f>) {
    if (!$torn_ok) {
      $take->($file, $line);
      next;
    }
    if (defined $held) {
      if ($is_torn->($held, $line)) {
        $torn++;
        $missing_bytes -= length $held;
      } else {
        $take->($file, $held);
      }
    }
    $held = $line;
  }
  if (defined $held) {
    if ($is_torn->($held, undef)) {
      $torn++;
      $missing_bytes -= length $held;
    } else {
      $take->($file, $held);
    }
  }
  close $f;
}
$end_run->();
print "lines=$lines missing=$missing gaps=$gaps missing_bytes=$missing_bytes",
  $torn_ok ? " torn=$torn" : "", "\n";
