#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (Clang, coverage of the whole
# core, address and undefined-behaviour checks) and runs each for a bounded
# time, on a copy of its seed corpus so that the committed corpus never
# grows. No target needs a display: they run as plain programs, without X.
#
#   fuzz/run.sh [seconds]      seconds per target: argument, else FUZZ_SECONDS, else 60
#
# Prints the executions and coverage of each target; exits non-zero when a
# target finds a crash (its input lands in build-fuzz/artifacts/, its log in
# build-fuzz/fuzz-logs/). Leaks are not looked for.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$script")/.."

TARGETS=(fuzz_line fuzz_keys fuzz_format fuzz_drive_script fuzz_drive_json fuzz_drive_mux fuzz_host)
seconds="${1:-${FUZZ_SECONDS:-60}}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds per target]  (a whole number above 0, got '$seconds')" >&2
  exit 2
fi

source scripts/deps.sh
velmar_install_deps
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELMAR_FUZZ=ON -DVELMAR_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" >/dev/null
cmake --build build-fuzz --target "${TARGETS[@]}" -j "$(nproc)"

# No target may need an X server.
unset DISPLAY
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/artifacts build-fuzz/fuzz-logs

# The targets run side by side, one per core (all at once on a single core),
# so the whole run stays within three times the per-target time; the guard
# stops a target that does not end by itself, leaving room for libFuzzer's
# last report (a few seconds under the sanitizers).
cores="$(nproc)"
jobs=$(( cores >= 2 ? cores : ${#TARGETS[@]} ))
batches=$(( (${#TARGETS[@]} + jobs - 1) / jobs ))
guard=$(( 3 * seconds / batches - 3 ))
[ "$guard" -lt $(( seconds + 15 )) ] && guard=$(( seconds + 15 ))

run_target() {
  local target="$1" rc=0
  cp -r "fuzz/corpus/$target" "$work/$target"
  TMPDIR="$work" timeout -k 5 "$guard" "build-fuzz/fuzz/$target" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$target-" "$work/$target" \
    >"build-fuzz/fuzz-logs/$target.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$target.rc"
}

for ((i = 0; i < ${#TARGETS[@]}; i += jobs)); do
  for target in "${TARGETS[@]:i:jobs}"; do
    run_target "$target" &
  done
  wait
done

status=0
for target in "${TARGETS[@]}"; do
  log="build-fuzz/fuzz-logs/$target.log"
  rc="$(cat "$work/$target.rc")"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")"
  corp="$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")"
  printf '%-12s %10s executions in %s s   cov %s  ft %s  corpus %s\n' \
    "$target" "${execs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  if [ "$rc" != 0 ]; then
    status=1
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
      echo "  $target did not stop within $guard s" >&2
    else
      unit="$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)"
      echo "  $target FAILED (exit $rc); input ${unit:-in build-fuzz/artifacts/}; to run it again:" >&2
      echo "  build-fuzz/fuzz/$target ${unit:-<input>}" >&2
    fi
    grep -E -A 30 'invariant violated|ERROR: |runtime error|SUMMARY' "$log" | head -n 40 >&2 || tail -n 40 "$log" >&2
  fi
done
exit "$status"
