#!/usr/bin/perl
# own-cpu.pl INPUT DIR [NAME=VALUE ...]: runs "cat INPUT | fanrelay" in DIR, with the variables
# given added to its environment, and prints the CPU seconds of the fanrelay process alone
# (user + system), then its wall-clock seconds. own-cpu.pl -c INPUT: the same of the middle cat
# of "cat INPUT | cat | cat > /dev/null", the copying relay to set it against. time(1) and
# wait4 would add the CPU time of every child that fanrelay collected (its supervise processes
# and their loggers): this reads the relay's own times from /proc while it is a zombie, before
# collecting it.
use strict;
use warnings;
use POSIX qw(sysconf _SC_CLK_TCK);
use Time::HiRes qw(time sleep);

my $cat = @ARGV && $ARGV[0] eq '-c';
shift @ARGV if $cat;
my ($input, $dir, @env) = @ARGV;
die "usage: own-cpu.pl INPUT DIR [NAME=VALUE ...] | -c INPUT\n"
  unless defined $input && ($cat || defined $dir);
pipe(my $r, my $w) or die "pipe: $!\n";
my $start = time;
my $feeder = fork // die "fork: $!\n";
if ($feeder == 0) {
  close $r;
  open STDOUT, '>&', $w or die "dup: $!\n";
  exec 'cat', $input or die "cat: $!\n";
}
close $w;
# With -c, the last cat of the pipeline reads what the middle one writes.
my ($r2, $w2, $sink);
if ($cat) {
  pipe($r2, $w2) or die "pipe: $!\n";
  $sink = fork // die "fork: $!\n";
  if ($sink == 0) {
    close $r;
    close $w2;
    open STDIN, '<&', $r2 or die "dup: $!\n";
    open STDOUT, '>', '/dev/null' or die "/dev/null: $!\n";
    exec 'cat' or die "cat: $!\n";
  }
  close $r2;
}
my $relay = fork // die "fork: $!\n";
if ($relay == 0) {
  open STDIN, '<&', $r or die "dup: $!\n";
  if ($cat) {
    open STDOUT, '>&', $w2 or die "dup: $!\n";
    exec 'cat' or die "cat: $!\n";
  }
  chdir $dir or die "$dir: $!\n";
  for (@env) { my ($k, $v) = split /=/, $_, 2; $ENV{$k} = $v; }
  exec 'fanrelay' or die "fanrelay: $!\n";
}
close $r;
close $w2 if $cat;
my ($utime, $stime);
for (;;) {
  open my $f, '<', "/proc/$relay/stat" or die "/proc/$relay/stat: $!\n";
  my $line = <$f>;
  close $f;
  $line =~ s/.*\) //;        # the name may hold spaces
  my @field = split ' ', $line;  # from the state on: utime and stime are the 12th and 13th
  if ($field[0] eq 'Z') {
    ($utime, $stime) = @field[11, 12];
    last;
  }
  sleep 0.01;
}
my $end = time;
waitpid $relay, 0;
my $status = $?;
waitpid $feeder, 0;
waitpid $sink, 0 if $cat;
die(($cat ? 'cat' : 'fanrelay') . " failed: status $status\n") if $status != 0;
printf "%.3f %.3f\n", ($utime + $stime) / sysconf(_SC_CLK_TCK), $end - $start;
