#!/usr/bin/env bash
# Builds the terminal and starts it. Without arguments it plays against the
# bundled demo host on a free loopback port, whose report of every block
# shows here; with arguments it starts the terminal alone with them. It
# installs and builds only what the programs need: no tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no display: the terminal is a desktop window and needs an X display (set DISPLAY)." >&2
  exit 1
fi

source scripts/deps.sh
velmar_install_deps run
velmar_configure build "${VELMAR_PROGRAMS_ONLY[@]}"
cmake --build build --target velmar velmar-host -j "$(nproc)"

if [ $# -gt 0 ]; then
  exec build/velmar "$@"
fi

hostlog=$(mktemp)
hostpid=""
termpid=""
tailpid=""
# Whichever ends first, nothing is left running. The programs may have
# ended already (Ctrl+C reaches them too), so no step here may fail.
cleanup() {
  for pid in $termpid $hostpid $tailpid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$hostlog"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

build/tools/velmar-host/velmar-host --port 0 >"$hostlog" 2>&1 &
hostpid=$!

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
tail -n +1 -f "$hostlog" &
tailpid=$!
build/velmar -h 127.0.0.1 -p "$port" -connect yes &
termpid=$!
status=0
wait "$termpid" || status=$?
termpid=""
exit $status
