#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the programs need.
# Idempotent and quiet: a second run on a ready machine installs nothing.
set -euo pipefail

packages=(
  build-essential g++ clang lld cmake ninja-build ccache pkg-config git
  libboost1.81-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libssl-dev libcurl4-openssl-dev libsodium-dev minisign
  libarchive-dev zlib1g-dev libbrotli-dev libfmt-dev libpng-dev libjpeg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev xvfb xauth xdotool webp-pixbuf-loader
  libgtest-dev libgmock-dev libbenchmark-dev python3
  libclang-rt-14-dev libunwind8
  python3-websockets
  libicu-dev
  iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
