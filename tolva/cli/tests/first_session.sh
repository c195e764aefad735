#!/usr/bin/env bash
# The README's first tolva session, as a newcomer types it: a daemon, the scripted extension in
# place of the browser, then session start, navigate, snapshot, click and session stop, each its
# own process.   Usage: first_session.sh <programs folder> <scripted_extension.py>
set -uo pipefail
bin=$1
extension=$2
work=$(mktemp -d /tmp/tolva-first-session-XXXXXX)
export TOLVA_HOME="$work/home" TOLVA_AUTO_UPDATE=off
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
ext_pid=
cleanup() {
  "$bin/tolva" daemon stop >/dev/null 2>&1
  [ -n "$ext_pid" ] && kill "$ext_pid" 2>/dev/null
  exec 7>&- 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin/tolva" daemon start --port "$port" >"$work/daemon.out" 2>&1
check "tolva daemon start succeeds" "[ $? -eq 0 ]"

# The scripted extension reads its answers as JSON lines on standard input.
mkfifo "$work/ext.in"
/usr/bin/python3 "$extension" "$port" >"$work/ext.out" 2>&1 <"$work/ext.in" &
ext_pid=$!
exec 7>"$work/ext.in"
cat "$(dirname "$0")/first_session_page.jsonl" >&7
for _ in $(seq 100); do grep -q '"handshake"' "$work/ext.out" 2>/dev/null && break; sleep 0.1; done
check "the extension connects" "grep -q '\"handshake\"' \"$work/ext.out\""

out=$("$bin/tolva" status 2>&1)
check "tolva status counts the browser" "[[ \$out =~ browsers\ connected\ +1 ]]"
out=$("$bin/tolva" browsers 2>&1)
check "tolva browsers lists it" "[[ \$out == *Test* ]]"

session=$("$bin/tolva" session start 2>"$work/start.err")
check "session start prints a session id" "[ -n \"$session\" ]"
out=$("$bin/tolva" navigate https://example.org/ --session "$session" 2>&1)
check "navigate succeeds" "[ $? -eq 0 ] && [[ \$out == *reached=load* ]]"
out=$("$bin/tolva" snapshot --session "$session" 2>&1)
check "snapshot shows the page's references" "[[ \$out == *e2* ]]"
out=$("$bin/tolva" click @e2 --session "$session" 2>&1)
check "click succeeds" "[ $? -eq 0 ] && [[ \$out == *click* ]]"
out=$("$bin/tolva" session stop "$session" 2>&1)
check "session stop succeeds" "[ $? -eq 0 ]"
out=$("$bin/tolva" --json session list 2>&1)
check "no session is left" "[[ \$out != *$session* ]]"

if ((failed)); then
  echo "--- daemon"; cat "$work/daemon.out"; echo "--- start stderr"; cat "$work/start.err"
  echo "--- last output"; echo "$out"; echo "--- extension"; tail -n 20 "$work/ext.out"
fi
echo "$passed passed, $failed failed"
((failed == 0))
