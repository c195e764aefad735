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

# Port 0: the daemon binds a port of its own choosing and names it in daemon.json, so no other
# process can take the port between a choice and the bind.
"$bin/tolva" daemon start --port 0 >"$work/daemon.out" 2>&1
check "tolva daemon start succeeds" "[ $? -eq 0 ]"
port=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["ws_port"])' "$TOLVA_HOME/daemon.json" 2>&1)
check "daemon.json names the port the daemon took" "[[ \$port =~ ^[1-9][0-9]*$ ]]"

# The scripted extension reads its answers as JSON lines on standard input.
mkfifo "$work/ext.in"
/usr/bin/python3 "$extension" "$port" >"$work/ext.out" 2>&1 <"$work/ext.in" &
ext_pid=$!
exec 7>"$work/ext.in"
cat "$(dirname "$0")/first_session_page.jsonl" >&7
# A generous limit: only a broken link waits it out, and an extension that has ended waits no more.
for _ in $(seq 600); do
  grep -q '"handshake"' "$work/ext.out" 2>/dev/null && break
  kill -0 "$ext_pid" 2>/dev/null || break
  sleep 0.1
done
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
