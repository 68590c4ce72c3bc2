#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build (with the valgrind
# runs and a short run of each benchmark), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

echo "== Build and tests"
BUILD_DIR="$root/build" "$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" </dev/null)

echo "== Build and tests with sanitizers"
BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DPARAMFIT_SANITIZE=ON -DPARAMFIT_BENCHMARKS=OFF
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" </dev/null)

echo "== Fuzz targets, ${FUZZ_SECONDS:-30} seconds each"
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
