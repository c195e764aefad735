#!/usr/bin/env bash
# Sets up the machine, builds the programs and starts the desktop application.
# Arguments after the script's own are handed to the application (for example
# a deep link: scripts/run.sh 'orvan://callback?code=1').
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  cat <<'HELP'
Usage: scripts/run.sh [URL...]
  Installs what is needed, builds (release preset) and starts Quillary, the desktop application.

The three programs are laid side by side in build/release/bin/, as a release ships them:
  build/release/bin/quillary                 the desktop application (this script starts it)
  build/release/bin/tolva --help             browser automation from the command line
  build/release/bin/quillary-browser-host    native-messaging host; browsers start it themselves
                                             through the manifest the application registers
Register the application's link scheme for this user: scripts/install-desktop-entry.sh
Without a display, run the application under a virtual one: xvfb-run -a scripts/run.sh
HELP
  exit 0
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "scripts/run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from a desktop session or under a virtual display with: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

cd "$root"
bash scripts/setup.sh
export CCACHE_BASEDIR="$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quillary tolva quillary-browser-host
if [ "$(id -u)" -eq 0 ]; then
  # WebKitGTK's sandbox needs user namespaces, which root inside a container does not get.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
exec build/release/bin/quillary "$@"
