#!/usr/bin/env bash
# Prints the benchmark tables: each program against the tools users would pick instead, all
# measured in one run on the same generated data.
set -u
BIN=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
for part in filters penwell twinfeed fanrelay; do
  . "$here/$part.sh"
done
