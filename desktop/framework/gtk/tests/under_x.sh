#!/bin/sh
# under_x.sh AWAIT BOUND PROGRAM [ARGUMENT...]
# Runs a GUI test program under an X server of its own, so tests run side by side share no
# display, no pointer grab and no tray. Listing the program's tests needs no display. AWAIT BOUND
# (see QUILLARY_AWAIT_DESCENDANTS) keeps the server until what the program started has ended.
await=$1
bound=$2
shift 2
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
# The test's own folder, when CTest gives one, holds its files and the X server's cookie. It is
# emptied first: a run stopped at its timeout has no chance to clean up after itself.
if [ -n "${FW_TEST_FOLDER:-}" ]; then
  rm -rf "$FW_TEST_FOLDER" && mkdir -p "$FW_TEST_FOLDER" || exit 1
  exec xvfb-run -a -f "$FW_TEST_FOLDER/Xauthority" -s "-screen 0 1024x768x24" "$await" "$bound" "$@"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" "$await" "$bound" "$@"
