#!/usr/bin/env bash
# Builds in Release mode into build-release/ (or BUILD_DIR) and runs the benchmarks at full
# size, then prints each figure with its limit and the ratio. Every figure is the median of
# several repetitions (BENCH_REPETITIONS, default 5). Further arguments go to the benchmark
# program, e.g. --benchmark_filter=Load. The database size can be set with
# PARAMFIT_BENCH_SEGMENTS and PARAMFIT_BENCH_ROWS_PER_SEGMENT (defaults 100 and 10000).
#   scripts/bench.sh [benchmark options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
repetitions=${BENCH_REPETITIONS:-5}

"$root/scripts/install-deps.sh"
BUILD_DIR="$build" BUILD_TYPE=Release "$root/scripts/build.sh" -DPARAMFIT_BENCHMARKS=ON

results="$build/bench-results.json"
"$build/bench/paramfit_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"

# The JSON report has one "key": value per line; each benchmark's object ends with "}". With
# repetitions the medians are used, without them the single runs.
echo
echo "Summary (median of $repetitions repetitions; each limit is measured in the same run, interleaved"
echo "with its figure). Load: open, count query and loadMeasurements, against the same open and"
echo "three queries with callbacks that do nothing. Metric: evaluateMetric against its 3 spline"
echo "evaluations per reading. Search: share of a complete search spent outside evaluateMetric."
echo "ParseOrder: parseMeasuredAt on readings far apart, alternating between distant years or at"
echo "random, against the plain reading (stream reading and mktime) of the same texts."
awk -v repetitions="$repetitions" '
  function value(line) {
    sub(/^[^:]*: */, "", line)
    sub(/,$/, "", line)
    gsub(/"/, "", line)
    return line
  }
  /^ *"name":/ { name = value($0); aggregate = ""; label = ""; limit = ""; ratio = ""; share = ""; dataRatio = "" }
  /^ *"aggregate_name":/ { aggregate = value($0) }
  /^ *"real_time":/ { time = value($0) }
  /^ *"time_unit":/ { unit = value($0) }
  /^ *"label":/ { label = value($0) }
  /^ *"limit":/ { limit = value($0) }
  /^ *"ratio":/ { ratio = value($0) }
  /^ *"outside_share":/ { share = value($0) }
  /^ *"ratio_data_queries":/ { dataRatio = value($0) }
  /^ *}/ && name != "" {
    if ((repetitions > 1 && aggregate == "median") || (repetitions <= 1 && aggregate == "")) {
      figure = name
      sub(/^BM_/, "", figure)
      sub(/\/manual_time.*/, "", figure)
      sub(/_median$/, "", figure)
      if (label != "") figure = figure " (" label ")"
      if (figure ~ /^Load/) {
        printf "%-34s %10.1f %s   limit %10.1f %s   ratio %.2f   (target <= 1.3)\n", figure, time, unit, limit, unit, ratio
        printf "%-34s %35s ratio %.2f   (the count query counted as overhead)\n", "", "against the two data queries alone:", dataRatio
      } else if (figure ~ /^Metric/) {
        printf "%-34s %10.2f %s   limit %10.2f %s   ratio %.2f   (target <= 1.1)\n", figure, time, unit, limit, unit, ratio
      } else if (figure ~ /^ParseOrder/) {
        printf "%-34s %10.1f %s   limit %10.1f %s   ratio %.2f   (target <= 2)\n", figure, time, unit, limit, unit, ratio
      } else if (figure ~ /^Search/) {
        printf "%-34s %10.1f %s   outside evaluateMetric %.1f %%   (target <= 10 %%)\n", figure, time, unit, share * 100
      } else {
        printf "%-34s %10.1f %s per call\n", figure, time, unit
      }
    }
    name = ""
  }
' "$results"
