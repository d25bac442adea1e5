#!/usr/bin/env bash
# Takes docs/screenshot.png: the terminal connected to the demo host, with
# some sample input typed into the order form, on a private X server; then
# docs/screenshot-desk.png: the same screen zoomed with Ctrl and the mouse
# wheel, with a selection dragged across two fields.
#
#   docs/make-screenshot.sh            uses the programs in build/
#   BUILD=build-x docs/make-screenshot.sh
#
# Needs the programs built (./run.sh or ./test.sh builds them), and Xvfb,
# xdotool and ImageMagick (scripts/deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
velmar="$build/velmar"
host="$build/tools/velmar-host/velmar-host"
out="docs/screenshot.png"
desk="docs/screenshot-desk.png"

for program in "$velmar" "$host"; do
  if [ ! -x "$program" ]; then
    echo "make-screenshot.sh: $program is missing; build first (./run.sh or ./test.sh)" >&2
    exit 1
  fi
done

# Everything below runs on its own X server, so that no desktop window or
# focus gets in the way of the keys and the picture.
if [ -z "${VELMAR_SCREENSHOT_INNER:-}" ]; then
  VELMAR_SCREENSHOT_INNER=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" "$0" "$@"
fi

work=$(mktemp -d)
hostpid=""
velmarpid=""
# Both programs end on SIGTERM; their exit statuses do not matter here.
stop() {
  local pid
  for pid in $velmarpid $hostpid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT

fail() {
  echo "make-screenshot.sh: $1" >&2
  [ -f "$work/host.log" ] && sed 's/^/  host: /' "$work/host.log" >&2
  exit 1
}

# Waits up to 10 s for a line in the host's output.
wait_host() {
  for _ in $(seq 1 100); do
    grep -q "$1" "$work/host.log" && return 0
    sleep 0.1
  done
  return 1
}

"$host" --port 0 >"$work/host.log" 2>&1 &
hostpid=$!
wait_host "listening on" || fail "the demo host did not start"
port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$work/host.log" | head -n 1)

"$velmar" -h 127.0.0.1 -p "$port" -connect yes 2>"$work/velmar.log" &
velmarpid=$!

win=""
for _ in $(seq 1 150); do
  win=$(xdotool search --onlyvisible --pid "$velmarpid" 2>/dev/null | head -n 1 || true)
  [ -n "$win" ] && break
  kill -0 "$velmarpid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$win" ] || fail "the terminal's window did not show"
wait_host "terminal accepted screen 1" || fail "the terminal did not take the form"

# The middle of the cell at a column / row, from the window's size: the grid
# fills the window inside a 4-pixel margin, above the status bar.
cell_x() { echo $((4 + $1 * (WIDTH - 8) / 80 + (WIDTH - 8) / 160)); }
cell_y() { echo $((4 + $1 * (HEIGHT - 30) / 25 + (HEIGHT - 30) / 50)); }

# Sample input: each field starts at column 13 (Price at 14, after the
# dollar sign) two rows below the one before, so after each entry the cursor
# goes two rows down and back by the length of what was typed. The click
# goes to the Name field, where the form leaves the cursor: whether it only
# gives the window the keyboard or places the cursor, typing starts there.
xdotool windowfocus --sync "$win"
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" "$(cell_x 13)" "$(cell_y 5)" click 1
back() { local keys=(Down Down); for _ in $(seq 1 "$1"); do keys+=(Left); done; xdotool key --delay 20 "${keys[@]}"; }
xdotool type --delay 30 "Ada Lovelace";           back 12
xdotool type --delay 30 "Analytical Engines Ltd"; back 22
xdotool type --delay 30 "12";                     back 1
xdotool type --delay 30 "4.20"
sleep 0.5

# The last line of the form flashes: of several captures keep the brightest,
# which shows it.
capture() {
  local best="" bestmean=-1 mean i
  for i in 1 2 3 4 5 6; do
    import -window "$win" "$work/shot$i.png"
    mean=$(convert "$work/shot$i.png" -colorspace Gray -format '%[fx:int(mean*1000000)]' info:)
    if [ "$mean" -gt "$bestmean" ]; then
      best="$work/shot$i.png"
      bestmean=$mean
    fi
    sleep 0.2
  done
  convert "$best" -strip "$1"
  echo "wrote $1 ($(stat -c %s "$1") bytes)"
}
capture "$out"

# Two steps larger (Ctrl and the wheel; the window fits round the grid),
# then a drag from the Name field's value to the middle of the Company
# field's: the cell under a point is found from the window's new size.
xdotool mousemove --window "$win" 300 300 keydown ctrl click 4 click 4 keyup ctrl
sleep 1
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" "$(cell_x 13)" "$(cell_y 5)" mousedown 1 sleep 0.2 \
  mousemove --window "$win" "$(cell_x 24)" "$(cell_y 6)" sleep 0.2 \
  mousemove --window "$win" "$(cell_x 23)" "$(cell_y 7)" sleep 0.2 mouseup 1
sleep 0.5
capture "$desk"
