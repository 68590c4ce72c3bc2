#!/usr/bin/env bash
# Installs what is missing, builds, makes the example database and fits it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

db="$root/examples/example.db"
rm -f "$db"
"$build/examples/make_example" | sqlite3 "$db"
echo "Made $db from the model: $(sqlite3 "$db" 'SELECT count(*) FROM measuredvalue') readings."
echo

"$build/paramfit" -d "$db" -b "$root/examples/bounds.txt" -e 1 </dev/null

echo
echo "The stored row:"
sqlite3 -header -column "$db" 'SELECT * FROM difuse2params'
