#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
export CCACHE_BASEDIR="$root"
# Debug info names the build folder; leave it out of the hash so fresh clones elsewhere still hit.
export CCACHE_NOHASHDIR=1
# Daemons started by the tests check for a newer release at start: keep that check on this
# machine (a refused loopback port) so no test reaches out or waits on name lookup.
export TOLVA_UPDATE_MANIFEST_URL=${TOLVA_UPDATE_MANIFEST_URL:-https://127.0.0.1:9/version.json}
preset=${QUILLARY_PRESET:-dev}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Under a sanitizer every process a test starts writes its reports here, named after its test
# (see quillary_sanitizer_reports): a report fails the run even where its test passed, and so does
# the marker of a web process that ended without its leak check.
reports="$root/build/$preset/sanitizer-reports"
rm -rf "$reports"
status=0
ctest --preset "$preset" -j "$(nproc)" "$@" || status=$?
if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo
  echo "Sanitizer reports were written (in $reports):"
  # The file names carry the test as a C identifier; the run's own list gives its name back.
  declare -A names=()
  while IFS= read -r name; do
    id=$(printf '%s' "$name" | sed -e 's/[^A-Za-z0-9_]/_/g' -e 's/^[0-9]/_&/')
    names[$id]=$name
  done < <(ctest --preset "$preset" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
  for file in "$reports"/*; do
    base=${file##*/}
    id=${base%%.*}
    rest=${base#*.}
    case $base in
      *.unchecked)
        # Left by a web process that ended before its leak check was made (see
        # common/sanitizers/web_process_preload.cpp).
        echo "--- test ${names[$id]:-$id}: a web process ended without making its leak check: $file"
        cat "$file"
        ;;
      *)
        echo "--- test ${names[$id]:-$id}, program ${rest%.*}, process ${rest##*.}: $file"
        head -n 60 "$file"
        ;;
    esac
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
