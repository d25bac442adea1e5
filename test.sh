#!/usr/bin/env bash
# Builds everything and runs every test under a private X server: once in the
# normal build, once with AddressSanitizer and UndefinedBehaviorSanitizer,
# the link's tests with ThreadSanitizer, then each fuzz target for a bounded
# time. Exits non-zero if any of them fails or reports.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
velmar_install_deps all

export GDK_BACKEND=x11 NO_AT_BRIDGE=1
XVFB=(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset")
failed=()

stage() { echo; echo "=== $* ==="; }

stage "normal build"
velmar_build build "${VELMAR_EVERYTHING[@]}"
"${XVFB[@]}" ctest --test-dir build --output-on-failure -j 2 || failed+=("tests")

if [ "${VELMAR_QUICK:-0}" != "1" ]; then
  stage "AddressSanitizer and UndefinedBehaviorSanitizer build"
  velmar_build build-asan -DVELMAR_SANITIZE=address
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "${XVFB[@]}" ctest --test-dir build-asan --output-on-failure -j 2 || failed+=("asan tests")

  stage "ThreadSanitizer build of the link"
  [ -f build-tsan/CMakeCache.txt ] || cmake -S . -B build-tsan -DVELMAR_SANITIZE=thread >/dev/null
  cmake --build build-tsan --target test_commssocket -j "$(nproc)"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    "${XVFB[@]}" build-tsan/tests/test_commssocket || failed+=("tsan tests")

  if [ -x fuzz/run.sh ]; then
    stage "fuzz targets"
    FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash fuzz/run.sh || failed+=("fuzz")
  fi
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All stages passed."
