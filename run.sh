#!/usr/bin/env bash
# Builds the terminal and starts it. Without arguments it plays against the
# bundled demo host on a free loopback port; with arguments it starts the
# terminal alone with them.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
velmar_install_deps
velmar_build build

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: the terminal is a desktop window and needs an X display (set DISPLAY)." >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  exec build/velmar "$@"
fi

hostlog=$(mktemp)
build/tools/velmar-host/velmar-host --port 0 >"$hostlog" 2>&1 &
hostpid=$!
# The host may have ended already (Ctrl+C reaches it too): under set -e a
# failing kill or wait would end the trap before the log is removed.
trap 'kill "$hostpid" 2>/dev/null || true; wait "$hostpid" 2>/dev/null || true; rm -f "$hostlog"' EXIT

port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$hostlog" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$hostpid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run.sh: the demo host did not start:" >&2
  cat "$hostlog" >&2
  exit 1
fi

echo "Demo host on 127.0.0.1:$port; close the window to stop."
status=0
build/velmar -h 127.0.0.1 -p "$port" -connect yes || status=$?
exit $status
