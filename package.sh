#!/usr/bin/env bash
# Builds the terminal and makes its Debian package from the CMake install
# rules: build/velmar_VERSION_ARCH.deb, VERSION being the one on the
# project() line of CMakeLists.txt. The same as
# `cmake --build build --target package` in a configured build tree. It
# builds the programs only, no tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
velmar_install_deps package
velmar_build build "${VELMAR_PROGRAMS_ONLY[@]}"
cmake --build build --target package
deb=$(ls -t build/velmar_*_"$(dpkg --print-architecture)".deb | head -n 1)
echo
echo "Made $deb; install it with: sudo apt install ./$deb"
