#!/usr/bin/env bats
# fanrelay's zero-copy path: loggers that have caught up are fed from the input pipe by
# tee(2). Where it is taken and where not, what turns it off, and random workloads through
# both paths, every logger's bytes checked against the input (longer ones in the long suite).
# Each run says FANRELAY_ZERO_COPY itself, so that the file means the same when the whole
# suite is run with the path off.

load fanrelay

# traced_run INPUT SETTING [STRACE ARGS...]: fanrelay under strace (its tee calls into the
# file "tees"), with FANRELAY_ZERO_COPY=SETTING (none for "-"), on the whole of the file
# "input" given as INPUT: "pipe" (a FIFO that already holds a page and more when fanrelay
# starts, so that its first read finds the loggers caught up and a page waiting), "file",
# "socket" or "packet" (a pipe in packet mode, O_DIRECT, where each read returns one write).
# The loggers named in LOGGERS, a and b when it is unset; on the processors of PLACE
# (taskset -c), when it is set.
traced_run() {
  local kind=$1 setting=$2 d
  shift 2
  rm -rf work in err tees && mkdir work
  for d in ${LOGGERS:-a b}; do logger "$d"; done
  local zero_copy=(-u FANRELAY_ZERO_COPY)
  [ "$setting" = - ] || zero_copy=("FANRELAY_ZERO_COPY=$setting")
  # LeakSanitizer cannot work under ptrace: a sanitizer build would fail at its exit.
  local place=()
  [ -z "${PLACE:-}" ] || place=(taskset -c "$PLACE")
  local run=("${place[@]}" strace -qq -e trace=tee "$@" -o ../tees
             env "${zero_copy[@]}" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
             "$BIN/fanrelay")
  case $kind in
    pipe)
      mkfifo in
      exec 5<> in
      head -c 60000 input >&5
      (cd work && exec "${run[@]}" < ../in 5>&- 2> ../err) &
      pid=$!
      tail -c +60001 input >&5
      exec 5>&-
      ;;
    file)
      (cd work && exec "${run[@]}" < ../input 2> ../err) &
      pid=$!
      ;;
    socket | packet)
      # A socket pair, or a pipe whose two ends are put in packet mode: perl feeds it.
      # shellcheck disable=SC2016 # perl's variables
      (cd work && exec perl -MSocket -MFcntl -e '
        my $kind = shift;
        if ($kind eq "socket") {
          socketpair(my $r, my $w, AF_UNIX, SOCK_STREAM, 0) or die "socketpair: $!\n";
          ($in, $out) = ($r, $w);
        } else {
          pipe($in, $out) or die "pipe: $!\n";
          fcntl($in, F_SETFL, 040000) or die "O_DIRECT: $!\n";   # O_DIRECT: packet mode
          fcntl($out, F_SETFL, O_WRONLY | 040000) or die "O_DIRECT: $!\n";
        }
        my $child = fork // die "fork: $!\n";
        if ($child == 0) { close $out; open(STDIN, "<&", $in) or die; exec @ARGV or die }
        close $in;
        open(my $f, "<", "../input") or die; local $/; my $data = <$f>;
        while (length $data) {   # pieces of up to 8,000 bytes: packets of a pipe hold a page
          my $n = syswrite($out, $data, 8000) // die "write: $!\n";
          substr($data, 0, $n) = "";
        }
        close $out;
        waitpid($child, 0); exit($? >> 8)' "$kind" "${run[@]}" 2> ../err) &
      pid=$!
      ;;
  esac
  finish
}

# tee_calls: how many tee calls strace saw, and how many of them gave bytes.
tee_calls() { grep -c '^tee(' tees || true; }
tees_that_gave() { grep -cE '^tee\(.*= [1-9][0-9]*$' tees || true; }

@test "the path: taken from a pipe; not with FANRELAY_ZERO_COPY=0, nor from a file, a socket or a packet-mode pipe" {
  need_strace
  seq 1 20000 > input   # 108,894 bytes
  # input | FANRELAY_ZERO_COPY | tee calls that gave bytes (yes: at least one for each logger;
  # an empty value ("") leaves the default, copying into two loggers)
  while read -r kind setting want; do
    [ "$setting" != '""' ] || setting=
    traced_run "$kind" "$setting"
    for d in a b; do
      cmp input "work/$d/received" || { echo "$kind $setting: $d"; cat err; return 1; }
    done
    case $want in
      yes) [ "$(tees_that_gave)" -ge 2 ] || { echo "$kind $setting: no tee"; cat tees; return 1; } ;;
      no) [ "$(tee_calls)" -eq 0 ] || { echo "$kind $setting: tee"; cat tees; return 1; } ;;
    esac
    [ ! -s err ] || { cat err; return 1; }
    nothing_left
  done <<'ROWS'
pipe 1 yes
pipe "" no
pipe 0 no
file 1 no
socket 1 no
packet 1 no
ROWS
}

@test "FANRELAY_ZERO_COPY other than empty, 0 or 1: one line, status 1, before the directory is entered or a logger started" {
  logger a
  # value | as the line writes it (quoted as names are) | argument: checked also where the
  # directory is missing
  while IFS='|' read -r value written arg; do
    run env FANRELAY_ZERO_COPY="$value" "$BIN/fanrelay" "$arg" < /dev/null
    [ "$status" -eq 1 ] || { echo "$value: status $status"; return 1; }
    [ "$output" = "fanrelay: Error: FANRELAY_ZERO_COPY must be 0 or 1: $written" ] ||
      { echo "$value: $output"; return 1; }
  done <<'ROWS'
yes|yes|work
on|on|work
true|true|work
2|2|work
01|01|missing
 1|" 1"|work
x=y|"x=y"|missing
ROWS
  [ ! -e work/a/supervise ]
  [ ! -s svc.log ]
}

@test "the default path: copying into two loggers on two processors, three on more, else zero-copy; =1 forces zero-copy, =0 copying" {
  need_strace
  command -v taskset > /dev/null || skip "taskset is not installed (Debian package util-linux)"
  [ "$(nproc)" -ge 3 ] || skip "the machine has fewer than three processors"
  local cpus
  cpus=$(taskset -pc $$ | sed 's/.*: //')
  seq 1 20000 > input
  # processors (the first N of this shell's mask) | loggers | FANRELAY_ZERO_COPY ("-": unset) |
  # tee calls that gave bytes (yes: at least one for each logger)
  while read -r n loggers setting want; do
    loggers=${loggers//,/ }
    PLACE=$(first_cpus "$cpus" "$n") LOGGERS=$loggers traced_run pipe "$setting"
    for d in $loggers; do
      cmp input "work/$d/received" || { echo "$n $loggers $setting: $d"; cat err; return 1; }
    done
    case $want in
      yes) [ "$(tees_that_gave)" -ge "$(wc -w <<< "$loggers")" ] ||
             { echo "$n $loggers $setting: no tee"; cat tees; return 1; } ;;
      no) [ "$(tee_calls)" -eq 0 ] || { echo "$n $loggers $setting: tee"; cat tees; return 1; } ;;
    esac
    [ ! -s err ] || { cat err; return 1; }
    nothing_left
  done <<'ROWS'
2 a - no
2 a,b - no
2 a,b,c - yes
3 a,b,c - no
3 a,b,c,d - yes
3 a 1 yes
3 a,b,c,d 0 no
ROWS
}

# first_cpus LIST N: the first N processors of a list as taskset -pc prints it ("0-3,8").
first_cpus() {
  local range out=() i
  for range in ${1//,/ }; do
    for ((i = ${range%-*}; i <= ${range#*-}; i++)); do out+=("$i"); done
  done
  local IFS=,
  echo "${out[*]:0:$2}"
}

@test "a tee that fails: EINVAL, ENOSYS and EPERM end the path at once, EAGAIN only that tee; no byte is lost" {
  need_strace
  seq 1 200000 > input   # 1.3 MB
  # error | tee calls: "one" (the path ends with the first) or "more"
  while read -r error want; do
    traced_run pipe 1 -e inject=tee:error="$error":when=1
    for d in a b; do
      cmp input "work/$d/received" || { echo "$error: $d"; cat err; return 1; }
    done
    case $want in
      one) [ "$(tee_calls)" -eq 1 ] || { echo "$error: $(tee_calls) tee calls"; return 1; } ;;
      more) [ "$(tees_that_gave)" -ge 1 ] || { echo "$error: no tee gave bytes"; return 1; } ;;
    esac
    [ ! -s err ] || { cat err; return 1; }
  done <<'ROWS'
EINVAL one
ENOSYS one
EPERM one
EAGAIN more
ROWS
}

@test "random workloads through both paths: every logger's bytes against the input" {
  differential_run 7 1500000   # the long suite runs more and longer ones
}
