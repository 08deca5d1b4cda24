#!/bin/sh
# Runs shellcheck over the tests, the stand-ins and the benchmarks; skipped (status 77) where it is
# not installed. Every warning counts, above all SC2251 (a "!" that set -e ignores) and SC2015
# (A && B || C), which let a bats test pass without checking anything. What bats needs left
# out is in .shellcheckrc, each with its reason.
command -v shellcheck > /dev/null || {
  echo "skipped: shellcheck is not installed (Debian package shellcheck)"
  exit 77
}
cd "$(dirname "$0")/.." || exit 1
exec shellcheck -S info -x -P tests \
  tests/*.bats tests/*.bash tests/*.sh tests/bin/* tests/setup-bin/* bench/*.sh demo/*.sh
