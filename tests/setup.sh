#!/bin/sh
# Which Debian packages of tests/packages some uses lack, and their installation:
#
#   sh tests/setup.sh [-a] [-n] [-b BUILD] USE...   (USE: build demo check long deb fuzz, or all)
#
# It installs what is missing with apt-get, and only as root: it never calls sudo. apt-get
# update runs only when something is missing; one line names the packages and their uses
# first; a simulation (apt-get -s) comes before the install, and when it would upgrade or
# remove a package already installed nothing is installed. apt's output goes to
# BUILD/setup.log (BUILD is build by default). Its own lines go to standard error.
#   -n  print the missing packages, one a line, and install nothing
#   -a  as "make demo" and "make check" run it: nothing at all when NO_SETUP is set (to
#       anything but 0); run by a user other than root, it names what is missing and what
#       stays untested; as root, it leaves out the packages marked "service" (they start a
#       system service) and names them; every outcome is status 0, so that they go on with
#       the skips.
# Without -a ("make setup", .ci/run) a package left uninstalled makes the status 1.
set -u
set -f   # the package names are split into words, never expanded as patterns
list=$(dirname "$0")/packages
auto=0 dry=0 build=build
usage() { echo "usage: sh tests/setup.sh [-a] [-n] [-b BUILD] build|demo|check|long|deb|fuzz|all..." >&2; exit 2; }
while getopts anb: opt; do
  case $opt in
    a) auto=1 ;;
    n) dry=1 ;;
    b) build=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || usage
for use; do
  case $use in build | demo | check | long | deb | fuzz | all) ;; *) usage ;; esac
done
uses=" $* "
[ "$auto" = 0 ] || [ -z "${NO_SETUP:-}" ] || [ "$NO_SETUP" = 0 ] || exit 0

# say TEXT: one line of this step's own; give_up TEXT: that line, then the status that the
# mode gives to a package left uninstalled.
say() { echo "setup: $*" >&2; }
give_up() {
  say "$@"
  [ "$auto" = 1 ] && exit 0
  exit 1
}

# The rows of the list for these uses: "package uses what-for".
rows=$(awk -v uses="$uses" '
  /^#/ || NF < 3 { next }
  {
    n = split($2, u, ",")
    for (i = 1; i <= n; i++)
      if (index(uses, " " u[i] " ") || index(uses, " all ")) { print; next }
  }' "$list") || exit 1

command -v dpkg-query > /dev/null ||
  give_up "dpkg-query is missing, so the Debian packages in $list are not looked at"
names=$(printf '%s\n' "$rows" | awk '{ print $1 }')
# shellcheck disable=SC2086 # one word per package
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $names 2> /dev/null |
            awk '$NF == "installed" { printf " %s", $1 }')
# The missing rows, in the order of the list.
missing_rows=$(printf '%s\n' "$rows" | awk -v ok="$installed " '!index(ok, " " $1 " ")')
[ -n "$missing_rows" ] || exit 0
missing=$(printf '%s\n' "$missing_rows" | awk '{ printf "%s%s", sep, $1; sep = " " }')
if [ "$dry" = 1 ]; then
  printf '%s\n' "$missing_rows" | awk '{ print $1 }'
  exit 0
fi

# What the missing packages are for, among these uses: "the build and the quick suite".
what=$(printf '%s\n' "$missing_rows" | awk -v uses="$uses" '
  BEGIN {
    split("build demo check long deb fuzz", order, " ")
    words["build"] = "the build"; words["demo"] = "the demo"; words["check"] = "the quick suite"
    words["long"] = "the long runs"; words["deb"] = "the package build"
    words["fuzz"] = "the fuzz targets"
  }
  { n = split($2, u, ","); for (i = 1; i <= n; i++) needed[u[i]] = 1 }
  END {
    for (i = 1; i <= 6; i++)
      if ((order[i] in needed) && (index(uses, " " order[i] " ") || index(uses, " all ")))
        chosen[++k] = words[order[i]]
    for (i = 1; i <= k; i++)
      printf "%s%s", (i == 1 ? "" : i == k ? " and " : ", "), chosen[i]
  }')

if [ "$(id -u)" != 0 ]; then
  [ "$auto" = 1 ] || give_up "installing $missing (for $what) needs root: run sudo make setup"
  untested=$(printf '%s\n' "$missing_rows" | awk '{
      why = $0; sub(/^[^ ]+ +[^ ]+ +/, "", why)
      if (!(why in seen)) printf "%s%s", (NR == 1 ? "" : "; "), why
      seen[why] = 1 }')
  case $uses in *" check "* | *" long "* | *" deb "* | *" fuzz "* | *" all "*) left="Untested" ;; *) left="Left out" ;; esac
  say "missing for $what: $missing. $left without them: $untested. sudo make setup installs them"
  exit 0
fi

# A package that starts a service of its own (node_exporter listens on a port for everyone) is
# never installed as a side effect of make demo or make check: only make setup installs it.
if [ "$auto" = 1 ]; then
  service_rows=$(printf '%s\n' "$missing_rows" | awk '$2 ~ /(^|,)service(,|$)/')
  if [ -n "$service_rows" ]; then
    printf '%s\n' "$service_rows" | while read -r name _ why; do
      say "left out $name, which starts a system service of its own: sudo make setup installs it. Untested without it: $why"
    done
    missing_rows=$(printf '%s\n' "$missing_rows" | awk '$2 !~ /(^|,)service(,|$)/')
    [ -n "$missing_rows" ] || exit 0
    missing=$(printf '%s\n' "$missing_rows" | awk '{ printf "%s%s", sep, $1; sep = " " }')
  fi
fi

if [ ! -d "$build" ]; then
  # Made by root for "sudo make setup", the build folder still belongs to the tree's owner.
  if ! mkdir -p "$build" || ! chown --reference=. "$build"; then
    give_up "cannot make $build for apt's log: nothing installed"
  fi
fi
log=$build/setup.log
say "installing $missing for $what (apt's output: $log)"
: > "$log" || give_up "cannot write $log: nothing installed"
apt-get update >> "$log" 2>&1 ||
  give_up "apt-get update failed, nothing installed: see $log"
# shellcheck disable=SC2086 # one word per package
simulation=$(apt-get -s install --no-install-recommends $missing 2>&1)
status=$?
printf '%s\n' "$simulation" >> "$log"
[ "$status" = 0 ] || give_up "apt-get cannot install $missing, nothing installed: see $log"
# "Inst NAME [VERSION] ..." replaces a version already installed; "Remv NAME" removes one.
changes=$(printf '%s\n' "$simulation" | awk '
  /^Inst [^ ]+ \[/ { up = up " " $2 }
  /^Remv / { rm = rm " " $2 }
  END {
    if (up != "") printf "upgrade%s", up
    if (up != "" && rm != "") printf " and "
    if (rm != "") printf "remove%s", rm
  }')
[ -z "$changes" ] ||
  give_up "installing $missing would $changes, so nothing is installed (apt-get -s install --no-install-recommends $missing shows it all)"
# shellcheck disable=SC2086 # one word per package
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing >> "$log" 2>&1 ||
  give_up "installing $missing failed: see $log"
