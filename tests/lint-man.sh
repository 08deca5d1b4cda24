#!/bin/sh
# Fails when groff has anything to say about a man page.
out=$(groff -ww -z -man "$1" 2>&1)
[ -z "$out" ] && exit 0
printf '%s\n' "$out" >&2
exit 1
