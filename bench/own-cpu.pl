#!/usr/bin/perl
# own-cpu.pl INPUT DIR [NAME=VALUE ...]: runs "cat INPUT | fanrelay" in DIR, with the variables
# given added to its environment, and prints the CPU seconds of the fanrelay process alone
# (user + system), then its wall-clock seconds. time(1) and wait4 would add the CPU time of
# every child that fanrelay collected (its supervise processes and their loggers): this reads
# fanrelay's own times from /proc while it is a zombie, before collecting it.
use strict;
use warnings;
use POSIX qw(sysconf _SC_CLK_TCK);
use Time::HiRes qw(time sleep);

my ($input, $dir, @env) = @ARGV;
die "usage: own-cpu.pl INPUT DIR [NAME=VALUE ...]\n" unless defined $dir;
pipe(my $r, my $w) or die "pipe: $!\n";
my $start = time;
my $feeder = fork // die "fork: $!\n";
if ($feeder == 0) {
  close $r;
  open STDOUT, '>&', $w or die "dup: $!\n";
  exec 'cat', $input or die "cat: $!\n";
}
close $w;
my $relay = fork // die "fork: $!\n";
if ($relay == 0) {
  open STDIN, '<&', $r or die "dup: $!\n";
  chdir $dir or die "$dir: $!\n";
  for (@env) { my ($k, $v) = split /=/, $_, 2; $ENV{$k} = $v; }
  exec 'fanrelay' or die "fanrelay: $!\n";
}
close $r;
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
die "fanrelay failed: status $status\n" if $status != 0;
printf "%.3f %.3f\n", ($utime + $stime) / sysconf(_SC_CLK_TCK), $end - $start;
