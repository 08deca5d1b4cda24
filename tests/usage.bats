#!/usr/bin/env bats
# --help and --version of all five programs: answered only when the option is the only
# argument; every other command line keeps its meaning.

load helpers

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
}

teardown() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  return 0
}

# The programs and the first line of each one's --help, its synopsis.
PROGRAMS='penwell|usage: penwell filename
twinfeed|usage: twinfeed program [args ...]
fanrelay|usage: fanrelay [directory]
stampdec|usage: stampdec [--local | --utc]
decstamp|usage: decstamp'

@test "--help: the usage on standard output, status 0, and nothing else done" {
  # Input that the filters would convert, a directory that penwell would create a file in
  # and fanrelay would scan: none of it may be touched.
  local prog synopsis
  while IFS='|' read -r prog synopsis; do
    rm -f out err
    printf '1.5\n' | "$prog" --help > out 2> err ||
      { echo "$prog: status $?"; return 1; }
    [ "$(head -n 1 out)" = "$synopsis" ] || { echo "$prog: $(head -n 1 out)"; return 1; }
    [ "$(wc -l < out)" -ge 3 ] || { echo "$prog: $(cat out)"; return 1; }
    # Every line fits a terminal of 80 columns.
    [ "$(awk 'length($0) > 79' out)" = "" ] || { echo "$prog: a line too long"; return 1; }
    [ ! -s err ] || { echo "$prog: $(cat err)"; return 1; }
    [ "$(ls)" = "$(printf 'err\nout')" ] || { echo "$prog: $(ls)"; return 1; }
  done <<< "$PROGRAMS"
}

@test "--version: name, svlogtools and the version that debian/changelog names" {
  local version prog synopsis
  version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$TESTS/../debian/changelog")
  version=${version%-*}   # the upstream version, without a Debian revision
  [ -n "$version" ]
  while IFS='|' read -r prog synopsis; do
    run "$prog" --version < /dev/null
    [ "$status" -eq 0 ] || { echo "$prog: status $status"; return 1; }
    [ "$output" = "$prog (svlogtools) $version" ] || { echo "$prog: $output"; return 1; }
  done <<< "$PROGRAMS"
}

@test "standard output that refuses the text (full or closed): status 1" {
  local prog synopsis option
  while IFS='|' read -r prog synopsis; do
    for option in --help --version; do
      status=0
      "$prog" "$option" < /dev/null > /dev/full || status=$?
      [ "$status" -eq 1 ] || { echo "$prog $option > /dev/full: status $status"; return 1; }
      status=0
      "$prog" "$option" < /dev/null >&- || status=$?
      [ "$status" -eq 1 ] || { echo "$prog $option >&-: status $status"; return 1; }
    done
  done <<< "$PROGRAMS"
  [ -z "$(ls)" ]
}

@test "with other arguments, or as ./--help, the names keep their meaning" {
  # A command run with "1.5" as its input (the files and directories named --help or
  # --version made first where the row says so) | its status | its standard output | its
  # standard error.
  cat > script <<'SCRIPT'
#!/bin/sh
echo ran "$0" "$@" >&2
cat
SCRIPT
  chmod +x script
  local cmd status_want out_want err_want
  while IFS='|' read -r cmd status_want out_want err_want; do
    rm -rf ./--help ./--version
    status=0
    eval "$cmd" <<< 1.5 > out 2> err || status=$?
    [ "$status" -eq "$status_want" ] || { echo "$cmd: status $status"; return 1; }
    [ "$(cat out)" = "$out_want" ] || { echo "$cmd: $(cat out)"; return 1; }
    [ "$(cat err)" = "$(printf '%b' "$err_want")" ] || { echo "$cmd: $(cat err)"; return 1; }
  done <<'ROWS'
stampdec --help x|0|1.5|
decstamp --version x|0|@400000000000000100000005|
twinfeed --help x < /dev/null|1||twinfeed: Error: Error executing--help
cp script ./--help && twinfeed ./--help|0|1.5|ran ./--help\n1.5
cp script ./--version && twinfeed ./--version x|0|1.5|ran ./--version x\n1.5
fanrelay --help x|1||fanrelay: Error: Couldn't chdir to --help
fanrelay ./--version|1||fanrelay: Error: Couldn't chdir to ./--version
mkdir ./--help && fanrelay ./--help|0||
mkdir ./--version && fanrelay --version x|0||
ROWS

  # penwell does not end of itself: it must create the file named (arguments|file), then stop
  # on SIGTERM with status 0.
  local row args file
  for row in './--help|--help' '--help x|--help' './--version|--version'; do
    args=${row%|*} file=${row#*|}
    rm -rf ./--help ./--version
    # shellcheck disable=SC2086 # the arguments are meant to be split
    penwell $args < /dev/null &
    pid=$!
    wait_for test -f "./$file" || { echo "penwell $args: no file $file"; return 1; }
    kill -TERM "$pid"
    wait "$pid" || { echo "penwell $args: status $?"; return 1; }
    pid=
  done
}
