#!/usr/bin/env bash
# Builds everything and runs every test under a private X server: once in the
# normal build, once more there with both cores kept busy by other work, once
# with AddressSanitizer and UndefinedBehaviorSanitizer,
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

# A machine that other work keeps busy must not make a test fail: the normal
# tests again, with both cores taken by a busy loop each (for an hour at
# most, and stopped as soon as the tests end).
busy=()
stop_busy() {
  [ ${#busy[@]} -eq 0 ] && return 0
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
}
trap stop_busy EXIT

if [ "${VELMAR_QUICK:-0}" != "1" ]; then
  stage "normal tests with both cores kept busy"
  for _ in 1 2; do
    timeout 3600 bash -c 'while :; do :; done' &
    busy+=($!)
  done
  "${XVFB[@]}" ctest --test-dir build --output-on-failure -j 2 || failed+=("tests under load")
  stop_busy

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
