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
ctest --preset "$preset" -j "$(nproc)" "$@"
