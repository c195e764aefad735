#!/usr/bin/env bash
# Installs a desktop entry for this user (no root) that starts the built
# desktop application and registers it for its link scheme, so the browser
# hands sign-in callbacks (orvan://...) to the running application.
# Usage: scripts/install-desktop-entry.sh [path of the quillary executable]
# An update replaces the executable's whole folder: give a path in a folder of the application's
# own (as a release lays it out), not a shared one such as ~/.local/bin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/release/bin/quillary}
scheme=orvan
if [ ! -x "$exe" ]; then
  echo "install-desktop-entry.sh: $exe is not built yet (run scripts/run.sh once, or give the executable's path)" >&2
  exit 1
fi
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$apps"
entry="$apps/quillary.desktop"
# Exec quotes the path: the desktop-entry rules take a quoted argument verbatim.
cat >"$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Quillary
Comment=Research-paper library
Exec="$exe" %u
Terminal=false
Categories=Office;Education;
MimeType=x-scheme-handler/$scheme;
StartupNotify=true
ENTRY
mv "$entry.tmp" "$entry"
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then
  xdg-mime default quillary.desktop "x-scheme-handler/$scheme"
else
  # Without xdg-utils, write the association where the desktop looks for it.
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  mkdir -p "$config"
  list="$config/mimeapps.list"
  touch "$list"
  if ! grep -q '^\[Default Applications\]' "$list"; then printf '[Default Applications]\n' >>"$list"; fi
  grep -v "^x-scheme-handler/$scheme=" "$list" >"$list.tmp" || true
  sed -i "/^\[Default Applications\]/a x-scheme-handler/$scheme=quillary.desktop" "$list.tmp"
  mv "$list.tmp" "$list"
fi
echo "installed $entry for $scheme:// links"
