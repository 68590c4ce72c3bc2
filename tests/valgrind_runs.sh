#!/usr/bin/env bash
# Runs the tool under valgrind on a complete fit of the example and on runs that end early
# through the key prompt; any memory error or any block left allocated fails.
# Usage: valgrind_runs.sh <paramfit> <make_example> <bounds file>
set -euo pipefail
tool=$1 make_example=$2 bounds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$make_example" | sqlite3 "$work/example.db"
printf 'not a database\n' >"$work/notes.db"

check() {
  local name=$1
  shift
  if ! valgrind -q --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
    --error-exitcode=1 "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"; then
    echo "FAIL: $name"
    cat "$work/err"
    exit 1
  fi
  grep -q "Press any key to exit" "$work/out" || { echo "FAIL: $name did not end at the prompt"; exit 1; }
  echo "ok: $name"
}

check "complete fit of the example" -d "$work/example.db" -b "$bounds" -e 1
check "database that is not a database" -d "$work/notes.db" -b "$bounds" -e 1
check "missing bounds file" -d "$work/example.db" -b "$work/none.txt" -e 1
check "unknown option" -x
[ "$(sqlite3 "$work/example.db" 'SELECT count(*) FROM difuse2params')" = 1 ]
