#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster under the build folder, runs every test, and stops the
# cluster afterwards, also when a test fails.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pgdir="$root/$build/pg-test"
[ "${build#/}" != "$build" ] && pgdir="$build/pg-test"
trap '"$root/scripts/pg.sh" stop "$pgdir"' EXIT
eval "$(scripts/pg.sh start "$pgdir" | sed 's/^/export /')"
# Each test suite makes its own database from this one (tests/support/database.h).
export BREVANT_TEST_DATABASE_URL="$DATABASE_URL"
unset DATABASE_URL
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900
