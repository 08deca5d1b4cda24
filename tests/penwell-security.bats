#!/usr/bin/env bats
# Black-box tests of what another local user can make a root penwell do: in a directory that
# user may change, a link, a FIFO or a hard link under the file's name is refused at the
# start, at a SIGHUP and at a follow of the name, and root's files stay as they were; in a
# directory of root's, or of penwell's own user, the name is opened as before.

load penwell

ROOTS_OWN="root's own"

# start_tree N OWNER MODE: the tree of row N, enterable by the other user: root's files
# "rootfile" (0644) and "shared" (0666, which the other user may hard-link even where
# fs.protected_hardlinks is on), and "svc", the directory of penwell's file, with that owner
# and mode. Ends in the tree.
start_tree() {
  mkdir -m 0711 "$BATS_TEST_TMPDIR/$1"
  cd "$BATS_TEST_TMPDIR/$1"
  echo "$ROOTS_OWN" > rootfile
  echo "$ROOTS_OWN" > shared
  chmod 0644 rootfile
  chmod 0666 shared
  mkdir svc
  chown "$2" svc
  chmod "$3" svc
}

# roots_untouched: root's files hold what they held.
roots_untouched() {
  if [ "$(cat rootfile)" != "$ROOTS_OWN" ] || [ "$(cat shared)" != "$ROOTS_OWN" ]; then
    echo "root's files: $(cat rootfile shared)"
    return 1
  fi
}

# said_once MESSAGE REASON: penwell's standard error is that one warning line.
said_once() {
  printf 'inkmark: warning: %s: %s\n' "$1" "$2" > want
  cmp want err || { echo "standard error: $(cat err)"; return 1; }
}

@test "the start, in a directory another user may change: a link, a FIFO, a hard link refused" {
  need_other_user
  # svc's owner and mode | the set-up in the tree (as root; "other" acts as the other user) |
  # who runs penwell | where | its path | the reason of its warning ("-": none, the file is
  # opened as before) | the file that gets the input, from the tree.
  # A refusal is the usual failed open, retried 60 seconds later or at a SIGHUP: once the name
  # is free again, the SIGHUP's open makes a new file under it. In a directory of root's, or
  # one penwell's user may change alone, a link under the name is followed as before. The
  # sticky bit makes no difference: in a directory anyone may write, even root's own FIFO is
  # refused.
  local owner mode setup as from path reason lands n=0
  while IFS='|' read -r owner mode setup as from path reason lands; do
    start_tree $((n += 1)) "$owner" "$mode"
    eval "$setup"
    mkfifo in
    if [ "$as" = other ]; then
      (cd "$from" && exec setpriv --reuid "$OTHER_ID" --regid "$OTHER_ID" --clear-groups \
        penwell "$path") < in 2> err &
    else
      (cd "$from" && exec penwell "$path") < in 2> err &
    fi
    pid=$! job=$!
    exec 5> in
    if [ "$reason" != - ]; then
      wait_for line_count_is err 1
      said_once "Error opening the output file, pausing" "$reason" || { echo "row $n"; return 1; }
      roots_untouched || { echo "row $n"; return 1; }
      rm -f svc/app.log
      exec 6<&-
      kill -HUP "$pid"
    fi
    echo input >&5
    wait_for grep -qx input "$lands" || { echo "row $n: nothing in $lands"; return 1; }
    stop_with TERM
    exec 5>&-
    if [ "$reason" = - ]; then
      [ ! -s err ] || { echo "row $n: $(cat err)"; return 1; }
    else
      roots_untouched || { echo "row $n"; return 1; }
    fi
  done <<'ROWS'
65534:65534|0755|other ln -s ../rootfile svc/app.log|root|.|svc/app.log|Too many levels of symbolic links|svc/app.log
65534:65534|0755|other ln -s ../rootfile svc/app.log|root|svc|app.log|Too many levels of symbolic links|svc/app.log
65534:65534|0755|other ln -s ../rootfile svc/app.log|root|.|./svc//app.log|Too many levels of symbolic links|svc/app.log
65534:65534|0755|other mkfifo svc/app.log|root|.|svc/app.log|Not a regular file|svc/app.log
65534:65534|0755|other mkfifo svc/app.log; exec 6<> svc/app.log|root|.|svc/app.log|Not a regular file|svc/app.log
65534:65534|0755|other ln shared svc/app.log|root|.|svc/app.log|Linked elsewhere by another user|svc/app.log
65534:65534|0755|ln rootfile svc/app.log|root|.|svc/app.log|Linked elsewhere by another user|svc/app.log
0:0|0777|other ln -s ../rootfile svc/app.log|root|.|svc/app.log|Too many levels of symbolic links|svc/app.log
0:0|1777|other ln shared svc/app.log|root|.|svc/app.log|Linked elsewhere by another user|svc/app.log
0:0|1777|mkfifo svc/app.log; exec 6<> svc/app.log|root|.|svc/app.log|Not a regular file|svc/app.log
0:65534|0775|other ln -s ../rootfile svc/app.log|root|.|svc/app.log|Too many levels of symbolic links|svc/app.log
0:0|0755|ln -s ../rootfile svc/app.log|root|.|svc/app.log|-|rootfile
0:0|0775|ln -s ../rootfile svc/app.log|root|.|svc/app.log|-|rootfile
65534:65534|0755|other touch svc/app.log|root|.|svc/app.log|-|svc/app.log
65534:65534|0755|other sh -c ': > svc/own; ln -s own svc/app.log'|other|.|svc/app.log|-|svc/own
0:65534|0775|other sh -c ': > svc/own; ln -s own svc/app.log'|other|.|svc/app.log|-|svc/own
ROWS
}

@test "a SIGHUP, the name replaced meanwhile by another user: refused, root's file untouched" {
  need_other_user
  # What the other user puts under the name once the file is moved | the reason. The hard
  # link to rootfile is made by root here, as the other user could where
  # fs.protected_hardlinks is off: that setting is the whole machine's, and other tests run
  # beside this one. The second SIGHUP, once the name is free, opens a new file at once.
  local setup reason n=0
  while IFS='|' read -r setup reason; do
    start_tree $((n += 1)) 65534:65534 0755
    start_penwell svc/app.log
    echo one >&5
    wait_for grep -qx one svc/app.log
    other mv svc/app.log svc/app.log.1
    eval "$setup"
    kill -HUP "$pid"
    wait_for line_count_is err 1
    said_once "Error opening the output file, pausing" "$reason" || { echo "row $n"; return 1; }
    roots_untouched || { echo "row $n"; return 1; }
    rm svc/app.log
    kill -HUP "$pid"
    wait_for test -f svc/app.log
    echo two >&5
    wait_for grep -qx two svc/app.log
    stop_with TERM
    exec 5>&-
    [ "$(cat svc/app.log.1)" = one ] || { echo "row $n: $(cat svc/app.log.1)"; return 1; }
    [ "$(cat svc/app.log)" = two ] || { echo "row $n: $(cat svc/app.log)"; return 1; }
    [ "$(wc -l < err)" -eq 1 ] || { echo "row $n: $(cat err)"; return 1; }
    roots_untouched || { echo "row $n"; return 1; }
  done <<'ROWS'
other ln -s ../rootfile svc/app.log|Too many levels of symbolic links
other mkfifo svc/app.log|Not a regular file
ln rootfile svc/app.log|Linked elsewhere by another user
ROWS
}

# Lines "line 1", "line 2", ... into penwell (descriptor 5), one every hundredth of a second,
# until the file "stop" appears; then the number sent goes into "sent".
start_stream() {
  (
    i=0
    while [ ! -e stop ]; do
      i=$((i + 1))
      echo "line $i" >&5
      pause 0.01
    done
    echo "$i" > sent
  ) &
  stream=$!
}

lines_past() { [ "$(cat "${@:2}" 2> /dev/null | wc -l)" -gt "$1" ]; }

@test "a move while input comes, and another user's name in its place: written on to the old file" {
  need_other_user
  # What the other user puts under the name after the move | the reason, said once however
  # many looks follow (150 lines, a second and a half at least, after the change). Once the
  # name is free again, a look opens a new file under it, which gets the rest of the input.
  # A link to the moved file itself is refused too: in such a directory the look does not
  # follow a link, and the open does not either.
  local setup reason at n=0
  while IFS='|' read -r setup reason; do
    start_tree $((n += 1)) 65534:65534 0755
    start_penwell svc/app.log
    start_stream
    wait_for lines_past 20 svc/app.log
    other mv svc/app.log svc/app.log.1
    eval "$setup"
    at=$(wc -l < svc/app.log.1)
    wait_for lines_past $((at + 150)) svc/app.log.1
    said_once "Error opening the output file anew, writing on to the old one" "$reason" ||
      { echo "row $n"; return 1; }
    roots_untouched || { echo "row $n"; return 1; }
    rm svc/app.log
    wait_for test -s svc/app.log
    touch stop
    wait "$stream"
    stream=''
    seq -f 'line %g' 1 "$(cat sent)" > input
    wait_for eval 'cat svc/app.log.1 svc/app.log | cmp -s input -' || { echo "row $n"; return 1; }
    stop_with TERM
    exec 5>&-
    [ "$(wc -l < err)" -eq 1 ] || { echo "row $n: $(cat err)"; return 1; }
    roots_untouched || { echo "row $n"; return 1; }
  done <<'ROWS'
other ln -s ../rootfile svc/app.log|Too many levels of symbolic links
other ln -s app.log.1 svc/app.log|Too many levels of symbolic links
other mkfifo svc/app.log|Not a regular file
other ln shared svc/app.log|Linked elsewhere by another user
ln rootfile svc/app.log|Linked elsewhere by another user
ROWS
}
