#!/usr/bin/env bash
# Prints the benchmark tables: each program against the tools users would pick instead, all
# measured in one run on the same generated data. QUICK=1 in the environment: a quick look;
# PARTS="penwell twinfeed" (say): those tables alone.
set -u
BIN=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
echo "Each row runs its two commands alternately; ratio: the other command's time over this one's"
echo "(above 1: this one is faster), the median over the pairs, with the least and the greatest."
for part in ${PARTS:-filters penwell twinfeed fanrelay syscalls}; do
  . "$here/$part.sh"
done
