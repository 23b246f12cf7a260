#!/usr/bin/env bash
# Runs a window test under a real window manager: a private X server (Xvfb) managed by openbox,
# whose decorated frame, as on a desktop, becomes known only after a window is mapped.
#
#   run_under_wm.sh TEST-PROGRAM [TEST-FUNCTION...]
#
# Exit 77 (skipped) where Xvfb or openbox is missing or the X server cannot start here.
set -uo pipefail

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 TEST-PROGRAM [TEST-FUNCTION...]" >&2
  exit 2
fi
program=$1
shift
for tool in Xvfb openbox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed; the test under a window manager did not run."
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quessa-wm.XXXXXX")
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Both wait on a pipe, not on time: Xvfb writes its display number once it takes clients
# (-displayfd, which also picks a free display), openbox runs its start-up command once it
# manages the screen.
mkfifo "$work/display" "$work/ready"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 60 display <"$work/display" || [ -z "$display" ]; then
  echo "SKIPPED: Xvfb did not start here; the test under a window manager did not run."
  cat "$work/xvfb.log"
  exit 77
fi
export DISPLAY=":$display"
openbox --sm-disable --startup "sh -c 'echo up > $work/ready'" >"$work/openbox.log" 2>&1 &
wm_pid=$!
if ! read -r -t 60 _ <"$work/ready"; then
  echo "openbox did not start on $DISPLAY:"
  cat "$work/openbox.log"
  exit 1
fi

# Under the sanitizers, two reports come from the X11 platform's own libraries, not from code of
# ours: libxkbcommon-x11 hands strndup names that are not terminated where the strict string
# checks look, and libdbus keeps a buffer to the end. Only those two are set aside.
if [ -n "${ASAN_OPTIONS:-}" ]; then
  printf 'interceptor_via_lib:libxkbcommon-x11.so\n' >"$work/asan.supp"
  printf 'leak:libdbus-1.so\n' >"$work/lsan.supp"
  export ASAN_OPTIONS="$ASAN_OPTIONS:suppressions=$work/asan.supp"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"
fi

echo "Running under openbox on display $DISPLAY."
QT_QPA_PLATFORM=xcb "$program" "$@"
