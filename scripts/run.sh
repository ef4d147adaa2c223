#!/usr/bin/env bash
# Local run: a PostgreSQL cluster under the build folder, then the service.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$build/brevant-vops" --help
