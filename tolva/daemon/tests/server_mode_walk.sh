#!/usr/bin/env bash
# The README's server-mode walk, run as typed from a fresh home: the first shell block of its
# section, with the programs taken from the build under test and the gateway on a free port. With
# "port-taken", another process holds that port first: the walk must stop at the server's start
# and show the server's error.
#   Usage: server_mode_walk.sh <programs folder> <repository root> [port-taken]
set -uo pipefail
bin=$1
root=$2
variant=${3:-}
work=$(mktemp -d /tmp/tolva-server-walk-XXXXXX)
walker=
holder=
keeper=
# Whatever the walk left running ends with it: it runs in a session of its own.
trap '[ -n "$walker" ] && kill -- -"$walker" 2>/dev/null; [ -n "$holder" ] && kill "$holder" 2>/dev/null; [ -n "$keeper" ] && kill "$keeper" 2>/dev/null; rm -rf "$work"' EXIT
# The walk names its port in its public URL before the server starts, so the server cannot take
# port 0 and say which it got: a port that a keeper holds for the walk (bound, never listened
# on), which no outgoing connection or other test takes before the server binds it.
/usr/bin/python3 "$(dirname "$0")/ports.py" >"$work/port" &
keeper=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
if [ -z "$port" ]; then
  echo "FAILED: no port was held for the walk"
  exit 1
fi

# The block as it stands in the README, run by the shell its fence names.
section=$(awk '/^## tolva in server mode$/ { section = 1; next }
               section && /^## / { exit }
               section { print }' "$root/README.md")
shell=$(grep -m 1 -o '^```[a-z]*$' <<<"$section" | cut -c4-)
walk=$(awk '/^```[a-z]+$/ { block = 1; next }
            block && /^```$/ { exit }
            block { print }' <<<"$section")
if [ -z "$walk" ]; then
  echo "FAILED: the README has no server-mode walk"
  exit 1
fi
case $shell in
  sh | bash) ;;
  *) echo "FAILED: the walk's block names no shell (\`\`\`$shell)"; exit 1 ;;
esac
walk=${walk//'$PWD/build/release/bin'/$bin}
walk=${walk//8443/$port}

if [ "$variant" = port-taken ]; then
  # A listener of another program on the walk's port, up before the walk begins. Like most
  # servers it sets SO_REUSEADDR, which lets it bind beside the walk's keeper.
  /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
print("listening", flush=True)
time.sleep(600)' "$port" >"$work/holder" &
  holder=$!
  for _ in $(seq 100); do grep -q listening "$work/holder" && break; sleep 0.1; done
fi

# Its own temporary folder, and no update check. Its output goes to a file: a process it left
# behind would hold a pipe open.
(cd "$root" && TMPDIR=$work TOLVA_AUTO_UPDATE=off exec setsid "$shell" -c "$walk" >"$work/out" 2>&1) &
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
home=$(ls -d "$work"/tmp.*/home 2>/dev/null | head -n 1)
check "the walk had a home of its own" "[ -n \"$home\" ]"
log="${home%/home}/server.log"
# The daemon styles its standard-error lines wherever they go; the checks read the text.
plain=$(sed 's/\x1b\[[0-9;]*m//g' "$log" 2>/dev/null)
if [ "$variant" = port-taken ]; then
  check "the walk stops with a failure" "[ $status -ne 0 ] && [ $status -ne 124 ]"
  check "it shows the server's error, naming the address, the port and the option to change" \
    "grep -q '^error: bind WS server on 127.0.0.1:$port: Address already in use (os error 98): .*--port' <<<\"\$out\""
  check "the operating-system error is said once" "[ \$(grep -o 'Address already in use' <<<\"\$out\" | wc -l) -eq 1 ]"
  check "where another port goes is said once: in --port and in --public-url" \
    "[ \$(grep -o 'choose another with --port (and in --public-url)' <<<\"\$out\" | wc -l) -eq 1 ]"
  check "the error is the walk's last word" "tail -n 1 <<<\"\$out\" | grep -q '^error: bind WS server'"
  check "no step after the start ran" "! grep -q 'wss://\\|^\\[\\]\\|device grant\\|Authorization' <<<\"\$out\""
  # The old walk went on: `tolva browsers` started a local daemon in the server's home.
  check "no daemon became ready in the server's home" "! grep -qs 'daemon ready' \"$home\"/daemon.log.*"
  check "nothing of the walk is left running" "[ -z \"\$(ps -o pid= -s $walker)\" ]"
else
  check "the walk runs to its end" "[ $status -eq 0 ]"
  check "it prints a pairing link" "grep -Eq '^wss://localhost:$port/extension#[A-Za-z0-9_-]{43}\$' <<<\"\$out\""
  check "the remote browser is listed" "grep -Eq '^[0-9a-f]{8} +Chrome 120.0 +1.2.3 +Test ' <<<\"\$out\""
  check "its device is listed" "grep -Eq '\"device_id\": \"[0-9a-f]{32}\"' <<<\"\$out\""
  check "its grant is revoked" "grep -q '^Authorization revoked\$' <<<\"\$out\""
  check "the server saw the browser connect and stopped" \
    "grep -q 'browser connected' <<<\"\$plain\" && grep -q 'shutting down' <<<\"\$plain\""
  check "the server logged no error" "! grep -q ' ERROR' <<<\"\$plain\""
  # The server (its pid in its log) and the scripted extension (by its link's port) end.
  pid=$(grep -o 'daemon ready pid=[0-9]*' <<<"$plain" | grep -o '[0-9]*$')
  gone() {
    for _ in $(seq 100); do
      { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; } && ! pgrep -f "gateway wss://localhost:$port/" >/dev/null && return 0
      sleep 0.1
    done
    return 1
  }
  check "nothing of the walk is left running" "[ -n \"$pid\" ] && gone"
fi

if ((failed)); then
  echo "--- walk"; echo "$walk"; echo "--- its output"; echo "$out"
  [ -f "$log" ] && { echo "--- server.log"; tail -n 30 "$log"; }
fi
echo "$passed passed, $failed failed"
((failed == 0))
