#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs each for a while (default 30 seconds) on a copy
# of its seed corpus, so the corpus in the repository does not grow. The time conversion runs a
# second time on a clock with daylight saving time. Fails when any target finds an input that
# crashes or breaks its property; such inputs are kept in the build folder under artifacts/.
#   scripts/fuzz.sh [seconds]        build folder: build-fuzz, or $FUZZ_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

"$root/scripts/install-deps.sh"

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
make -C "$build" -j "$(nproc)" --no-print-directory

# A zone with daylight saving time and, before 1893, an offset that is not whole minutes; a
# rule string stands in where the time zone data is not installed.
dst_zone=Europe/Berlin
[ -e /usr/share/zoneinfo/$dst_zone ] || dst_zone="CET-1CEST,M3.5.0,M10.5.0/3"

# name, target, time zone ("" for UTC)
runs=(
  "decimal_reading decimal_reading_fuzzer "
  "integer_reading integer_reading_fuzzer "
  "bounds_file bounds_file_fuzzer "
  "measured_at measured_at_fuzzer "
  "measured_at_dst measured_at_fuzzer $dst_zone"
)

failed=0
summary=()
for run in "${runs[@]}"; do
  read -r name target zone <<<"$run"
  corpus="$build/corpus/$name"
  rm -rf "$corpus"
  mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
  cp -r "$root/fuzz/corpus/$target" "$corpus"
  log="$build/logs/$name.log"
  echo "== $name${zone:+ (TZ $zone)}: $seconds s"
  status=0
  PARAMFIT_FUZZ_TZ="${zone:-}" "$build/$target" -max_total_time="$seconds" -timeout=10 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 "$corpus" >"$log" 2>&1 ||
    status=$?
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" || true)
  if [ "$status" -eq 0 ] && [ -n "$done_line" ]; then
    summary+=("$name: $done_line")
  else
    failed=1
    summary+=("$name: FAILED (exit status $status), log $log")
    grep -E 'property broken|ERROR:|runtime error|Test unit written to' "$log" || tail -n 20 "$log"
  fi
done

echo "== Summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
