#!/usr/bin/env bash
# Sets up the machine, builds the programs and starts the main one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
export CCACHE_BASEDIR="$root"
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/tolva/cli/tolva "$@"
