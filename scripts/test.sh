#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster under the build folder, runs every test, and stops the
# cluster afterwards, also when a test fails. JOBS bounds the programs run at once; SANITIZE=1
# (set by `make test-sanitize`) makes every sanitizer finding fail its program.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pgdir="$root/$build/pg-test"
[ "${build#/}" != "$build" ] && pgdir="$build/pg-test"
trap '"$root/scripts/pg.sh" stop "$pgdir"' EXIT
# A throwaway cluster: fast rather than durable. Its login's password is generated under
# $pgdir/keys and reaches the tests in the URL below.
eval "$(PG_FAST=1 scripts/pg.sh start "$pgdir" | sed 's/^/export /')"
# Each test suite makes its own database from this one (tests/support/database.h).
export BREVANT_TEST_DATABASE_URL="$DATABASE_URL"
unset DATABASE_URL
timeout=900
if [ "${SANITIZE:-0}" = 1 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp}
  timeout=2700
fi
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout "$timeout"
