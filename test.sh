#!/usr/bin/env bash
# Builds everything and runs every test under a private X server.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
velmar_install_deps
velmar_build build

export GDK_BACKEND=x11 NO_AT_BRIDGE=1
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  ctest --test-dir build --output-on-failure -j 2 || status=$?
exit $status
