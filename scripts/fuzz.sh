#!/usr/bin/env bash
# Builds the fuzzing harnesses with clang-14, libFuzzer, ASan and UBSan into build-fuzz/ and runs
# each for a while (CI runs this when time allows).
#
#   scripts/fuzz.sh [seconds per harness, default 120] [harness ...]   (default: all harnesses)
#
# New inputs found while fuzzing go to build-fuzz/corpus/<harness>/ (the committed seeds in
# fuzz/corpus/ are read, never written). A crash, a failed check, a hang or a leak is kept as
# fuzz/regressions/<harness>/<kind>-<hash>, which the normal test build replays
# (q5_fuzz_replay_tests). Prints the executions of each harness; exits non-zero when any harness
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
shift || true
all=(received_frame identify_answers recording_file parameter_file settings_values)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")

declare -A max_len=(
  [received_frame]=128 [identify_answers]=128 [recording_file]=16384
  [parameter_file]=8192 [settings_values]=4096
)

build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQ5_BUILD_FUZZ=ON -DQ5_BUILD_TESTS=OFF -DQ5_BUILD_BENCH=OFF -DQ5_BUILD_GUI=OFF \
  -DQ5_SANITIZE=address \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzzer"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# An allocation the system would refuse (Qt's settings parser trusts a length from the file and
# reserves room for it) fails as in the plain program instead of ending the run: ASan returns
# null, and allocations above the RSS limit are refused before libFuzzer's malloc limit sees
# them. Options given in ASAN_OPTIONS come after these and win.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=2048:${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=0
summary=()
for h in "${harnesses[@]}"; do
  work="$build/corpus/$h"
  keep="fuzz/regressions/$h"
  log="$build/$h.log"
  mkdir -p "$work" "$keep"
  echo "== $h: ${seconds}s"
  status=0
  "$build/fuzz/${h}_fuzzer" "$work" "fuzz/corpus/$h" \
    -max_total_time="$seconds" -max_len="${max_len[$h]}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$keep/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=clean
  if [ "$status" -ne 0 ]; then
    found=1
    result="FOUND (exit $status, see $log and $keep/)"
    tail -40 "$log"
  fi
  summary+=("$(printf '%-18s %12s executions %8s exec/s  %s' "$h" "${runs:-?}" "${rate:-?}" "$result")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$found"
