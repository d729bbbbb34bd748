#!/usr/bin/env bash
# The newcomer's run command: installs what is missing, builds, starts the device simulator with a
# bus of three devices and one direct device (two channels each), then the program against them.
# Without a graphical session (no DISPLAY, no WAYLAND_DISPLAY) it runs the command-line demo
# instead: a scan, then 50 polls of the first device. The simulator stops when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh
bin=${BUILD_DIR:-build}/tools

fifo=$(mktemp -u)
mkfifo "$fifo"
"$bin/q5vrkd-sim" --bus 1,2,3 --direct --channels 2 <"$fifo" &
sim=$!
exec 3>"$fifo" # keeps the simulator's command input open until this script ends
rm -f "$fifo"
stop_sim() { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
trap stop_sim EXIT
trap 'exit 130' INT TERM # exit runs the EXIT trap, so the simulator stops on a signal too
sleep 1

session=no
[ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] && session=yes
if [ -x "$bin/q5vrkd" ] && [ "$session" = yes ]; then
  "$bin/q5vrkd"
elif [ -x "$bin/q5vrkd-cli" ]; then
  if [ "$session" = no ]; then
    echo "The window needs a graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set);"
    echo "running the command-line demo instead."
  fi
  echo "Devices found by the command-line companion:"
  list=$("$bin/q5vrkd-cli" scan)
  printf '%s\n' "$list"
  first=$(printf '%s\n' "$list" | head -n 1 | cut -d' ' -f1)
  echo "Watching $first, 50 polls (Ctrl-C ends):"
  "$bin/q5vrkd-cli" watch "$first" --count 50
else
  echo "Simulator running; Ctrl-C ends."
  wait "$sim"
fi
