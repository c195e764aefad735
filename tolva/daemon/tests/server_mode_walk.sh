#!/usr/bin/env bash
# The README's server-mode walk, run as typed from a fresh home: the first shell block of its
# section, with the programs taken from the build under test and the gateway on a free port.
#   Usage: server_mode_walk.sh <programs folder> <repository root>
set -uo pipefail
bin=$1
root=$2
work=$(mktemp -d /tmp/tolva-server-walk-XXXXXX)
walker=
# Whatever the walk left running ends with it: it runs in a session of its own.
trap '[ -n "$walker" ] && kill -- -"$walker" 2>/dev/null; rm -rf "$work"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The block as it stands in the README.
walk=$(awk '/^## tolva in server mode$/ { section = 1; next }
            section && /^## / { exit }
            section && /^```sh$/ { block = 1; next }
            block && /^```$/ { exit }
            block { print }' "$root/README.md")
if [ -z "$walk" ]; then
  echo "FAILED: the README has no server-mode walk"
  exit 1
fi
walk=${walk//'$PWD/build/release/bin'/$bin}
walk=${walk//8443/$port}

# Its own temporary folder, and no update check. Its output goes to a file: a process it left
# behind would hold a pipe open.
(cd "$root" && TMPDIR=$work TOLVA_AUTO_UPDATE=off exec setsid bash -c "$walk" >"$work/out" 2>&1) &
walker=$!
for _ in $(seq 1200); do
  kill -0 "$walker" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$walker" 2>/dev/null; then
  echo "FAILED: the walk did not end within 120 s"
  status=124
else
  wait "$walker"
  status=$?
fi
out=$(cat "$work/out")

passed=0
failed=0
check() {
  if eval "$2"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1"
  fi
}
check "the walk runs to its end" "[ $status -eq 0 ]"
check "it prints a pairing link" "grep -Eq '^wss://localhost:$port/extension#[A-Za-z0-9_-]{43}\$' <<<\"\$out\""
check "the remote browser is listed" "grep -Eq '^[0-9a-f]{8} +Chrome 120.0 +1.2.3 +Test ' <<<\"\$out\""
check "its device is listed" "grep -Eq '\"device_id\": \"[0-9a-f]{32}\"' <<<\"\$out\""
check "its grant is revoked" "grep -q '^Authorization revoked\$' <<<\"\$out\""
home=$(ls -d "$work"/tmp.*/home 2>/dev/null | head -n 1)
check "the walk had a home of its own" "[ -n \"$home\" ]"
log="${home%/home}/server.log"
check "the server saw the browser connect and stopped" \
  "grep -q 'browser connected' \"$log\" && grep -q 'shutting down' \"$log\""
check "the server logged no error" "! grep -q ' ERROR' \"$log\""
# The server (its pid in its log) and the scripted extension (by its link's port) end.
pid=$(sed 's/\x1b\[[0-9;]*m//g' "$log" 2>/dev/null | grep -o 'daemon ready pid=[0-9]*' | grep -o '[0-9]*$')
gone() {
  for _ in $(seq 100); do
    { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; } && ! pgrep -f "gateway wss://localhost:$port/" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
check "nothing of the walk is left running" "[ -n \"$pid\" ] && gone"

if ((failed)); then
  echo "--- walk"; echo "$walk"; echo "--- its output"; echo "$out"
  [ -f "$log" ] && { echo "--- server.log"; tail -n 30 "$log"; }
fi
echo "$passed passed, $failed failed"
((failed == 0))
