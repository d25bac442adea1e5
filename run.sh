#!/usr/bin/env bash
# Builds the terminal and starts it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
velmar_install_deps
velmar_build build
if [ -x build/velmar ]; then
  exec build/velmar "$@"
fi
