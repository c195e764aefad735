#!/usr/bin/env bash
# The real program under an X server: its log, a second launch with a deep
# link, and Ctrl+Q saving the window geometry. Usage: gui_test.sh <quillary> <work folder>
set -uo pipefail
exe=$1
work=$2
rm -rf "$work"
mkdir -p "$work/data" "$work/run" "$work/cache"
chmod 700 "$work/run"
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" HOME="$work/home"
# A permissive umask, as many desktops have: the folders the web engine writes into must still be private.
umask 022
log="$work/data/quillary/logs/desktop-runtime.log"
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
wait_for() {  # condition, seconds
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
# How long an instance is given to end after Ctrl+Q before it is killed, which would end it
# without its sanitizer's checks at exit: the slowest of the quits of ten runs under the
# AddressSanitizer build took 0.52 s.
quit_within=20
# Quits the instance $1 as its user does, with Ctrl+Q in its shown window (Xvfb has no window
# manager: the window is given the keyboard focus directly); true once it has ended within $2
# seconds.
quit_instance() {  # pid, seconds
  local win=
  wait_for 'win=$(xdotool search --onlyvisible --name "^Quillary\$" | head -n1); [ -n "$win" ]' 30 || return 1
  xdotool windowfocus --sync "$win" >/dev/null 2>&1
  xdotool key ctrl+q
  wait_for "! kill -0 $1 2>/dev/null" "$2"
}

# The web engine's renderer the program picks itself: this machine has no GPU (or is an X server
# without DRI3), so the web processes it starts run without the DMA-BUF renderer, as they must for
# menus and views to repaint.
webkit_env() {  # the variable as the program's web processes see it
  local pid
  for pid in $(pgrep -P "$1"); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q '^WEBKIT_DISABLE_DMABUF_RENDERER='; then
      tr '\0' '\n' <"/proc/$pid/environ" | grep '^WEBKIT_DISABLE_DMABUF_RENDERER='
      return 0
    fi
  done
  return 1
}
env -u WEBKIT_DISABLE_DMABUF_RENDERER "$exe" >"$work/first.out" 2>&1 &
first=$!
check "the log holds its first line" "wait_for '[ -s \"$log\" ]' 30 && head -n1 \"$log\" | grep -Eq '^\[[0-9-]+ [0-9:.]+\] \[startup\] Quillary '"
check "the main window appears" "wait_for 'xdotool search --name \"^Quillary\$\" >/dev/null 2>&1' 30"
check "its web processes draw without the DMA-BUF renderer" "wait_for '[ \"\$(webkit_env $first)\" = WEBKIT_DISABLE_DMABUF_RENDERER=1 ]' 20"

"$exe" "orvan://callback?code=42" >"$work/second.out" 2>&1
second_status=$?
check "a second launch exits 0" "[ $second_status -eq 0 ]"
check "the first instance routes the deep link" "wait_for 'grep -qF \"[deep-link] opening route /app/search (19 bytes)\" \"$log\"' 10"
# Send Log uploads the log: the sign-in code in a callback's query never reaches it.
check "the log keeps no sign-in code" "! grep -q 'code=42' \"$log\""
check "the first instance keeps running" "kill -0 $first"
check "the data folder is private" "[ \"\$(stat -c %a \"$work/data/quillary\")\" = 700 ]"
check "the cache folder is private" "[ \"\$(stat -c %a \"$work/cache/quillary\")\" = 700 ]"

# A link with raw CR/LF may not write lines of its own into the log: the URL reader drops them,
# as browsers do, and the route stays on one line.
"$exe" $'orvan://callback?code=43\r\n[2020-01-01 00:00:00.000] [startup] forged line' >"$work/third.out" 2>&1
check "the forged link is routed on one line" "wait_for 'grep -qF \"[deep-link] opening route /app/search (74 bytes)\" \"$log\"' 10"
check "no forged line starts in the log" "! grep -q '^\[2020-01-01' \"$log\""
check "no line of the log holds a carriage return" "! grep -q \$'\\r' \"$log\""

# Ten deep links of 120 KB each are more than one hand-over carries: the second launch passes on
# those that fit and exits 0, and the log keeps each route's path and its length, not the route.
big=$(head -c 122880 /dev/zero | tr '\0' 'a')
links=()
for i in 0 1 2 3 4 5 6 7 8 9; do links+=("orvan://callback?n=$i&q=$big"); done
"$exe" "${links[@]}" >"$work/fourth.out" 2>&1
fourth_status=$?
check "a launch with ten 120 KB links exits 0" "[ $fourth_status -eq 0 ]"
bounded='^\[[0-9-]+ [0-9:.]+\] \[deep-link\] opening route /app/search \(122898 bytes\)$'
check "the long route is logged by its path and length" "wait_for 'grep -Eq \"\$bounded\" \"$log\"' 10"
check "no log line holds a whole long route" "! grep -Eq 'a{1000}' \"$log\""

check "Ctrl+Q ends the application" "quit_instance $first 20"
if kill -0 "$first" 2>/dev/null; then
  kill "$first"
fi
wait "$first"
status=$?
check "it exits with status 0" "[ $status -eq 0 ]"
check "window-size.json is written" "grep -Eq '^\{\"width\":[0-9.]+,\"height\":[0-9.]+,\"mode\":\"(normal|maximized|fullscreen)\"\}$' \"$work/data/quillary/window-size.json\""
check "window-size.json is private" "[ \"\$(stat -c %a \"$work/data/quillary/window-size.json\")\" = 600 ]"

# What the user set stays as set.
WEBKIT_DISABLE_DMABUF_RENDERER=0 "$exe" >"$work/fourth.out" 2>&1 &
fourth=$!
check "a renderer the user chose is kept" "wait_for '[ \"\$(webkit_env $fourth)\" = WEBKIT_DISABLE_DMABUF_RENDERER=0 ]' 30"
check "Ctrl+Q ends it too" "quit_instance $fourth $quit_within"
if kill -0 "$fourth" 2>/dev/null; then
  kill -KILL "$fourth"
fi
wait "$fourth" 2>/dev/null

if ((failed)); then
  echo "--- first instance output"; cat "$work/first.out"; echo "--- second"; cat "$work/second.out"; echo "--- log"; cat "$log"
fi
echo "$passed passed, $failed failed"
((failed == 0))
