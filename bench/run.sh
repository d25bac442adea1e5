#!/usr/bin/env bash
# Builds the benchmarks and prints their figures (under a private X server,
# since painting needs one).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
velmar_install_deps
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF >/dev/null
cmake --build build-bench --target bench_terminal -j "$(nproc)"
GDK_BACKEND=x11 NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" \
  build-bench/bench/bench_terminal "$@"
