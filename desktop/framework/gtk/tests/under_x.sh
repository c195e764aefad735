#!/bin/sh
# Runs a GUI test program under an X server of its own, so tests run side by side share no
# display, no pointer grab and no tray. Listing the program's tests needs no display.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
