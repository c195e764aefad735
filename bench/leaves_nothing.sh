#!/usr/bin/env bash
# Runs a program with its temporary folder (TMPDIR) set to a fresh folder of its own, and fails
# when anything of the run is still there once the program has ended: a benchmark's scratch folder
# must be gone by then, with whatever the processes it started wrote into it. (Kept short: the
# program makes Unix sockets below it.)
# Usage: leaves_nothing.sh <program> [arguments...]
set -uo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/leaves-nothing-XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$@"
status=$?
left=$(find "$tmp" -mindepth 1 -maxdepth 3 | head -n 20)
if [ -n "$left" ]; then
  echo "the run left behind:"
  echo "$left"
  exit 1
fi
exit "$status"
