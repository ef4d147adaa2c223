#!/usr/bin/env bash
# By hand, never in CI: one public vop visited through the front door (a Host header to the
# service's loopback port), through its organisation's supervisor alone, and straight at its
# Deno process, with the same connections each after a warm-up (wrk), beside the machine's
# RSA-2048 signing rate on every core it may use: each visit signs one identity statement, so
# that rate bounds the front door.
#
# Self-contained: builds `brevant-vops` and the supervisor in $BENCH_BUILD (default
# build-bench), starts `scripts/run.sh` there on free loopback ports (its own PostgreSQL,
# stand-ins, service and supervisor), measures, and stops all of it again.
#   bench/front_door.sh                       # 3 runs, 10 s each, 16 connections
#   RUNS=5 DURATION=20 CONNECTIONS=32 bench/front_door.sh
# Under `taskset -c …` every part uses only those cores, and the signing rate is theirs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
case "$build" in /*) ;; *) build=$root/$build ;; esac
runs=${RUNS:-3}
seconds=${DURATION:-10}
connections=${CONNECTIONS:-16}
jobs=${JOBS:-2}
cores=$(nproc)
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  launcher=$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache || true)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher >/dev/null
fi
cmake --build "$build" -j "$jobs" --target brevant-vops vops-supervisor >/dev/null

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
standin_port=$(free_port)
object_store_port=$(free_port)
state=$build/run
log=$(mktemp)
tables=$(mktemp)

runner=""
cleanup() {
  set +e
  if [ -n "$runner" ]; then
    # run.sh serves in the foreground: SIGINT drains the service, then its trap stops the rest.
    service=$(pgrep -P "$runner" -x brevant-vops)
    [ -n "$service" ] && kill -INT "$service"
    wait "$runner" 2>/dev/null
  fi
  # Supervisors outlive the service by design; this one was started for the bench.
  for f in "$state"/runtime/*/supervisor.json; do
    [ -f "$f" ] || continue
    pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("pid", ""))' "$f")
    [ -n "$pid" ] && grep -q vops-supervisor "/proc/$pid/cmdline" 2>/dev/null && kill "$pid"
  done
  [ -n "${deno:-}" ] && kill "$deno" 2>/dev/null
  rm -rf "$log" "$tables" "${deno_dir:-}"
}
trap cleanup EXIT

PORT=$port STANDIN_PORT=$standin_port OBJECT_STORE_PORT=$object_store_port \
  "$root/scripts/run.sh" "$build" >"$log" 2>&1 &
runner=$!
for _ in $(seq 1 600); do
  grep -q 'brevant-vops listening' "$log" && break
  kill -0 "$runner" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q 'brevant-vops listening' "$log" || { cat "$log" >&2; exit 1; }
read -r org session < <(python3 -c 'import json,sys; o = json.load(open(sys.argv[1]))["orgs"][0]; print(o["id"], o["members"][0]["sessions"][0])' "$state/standin.json")
base=http://127.0.0.1:$port
member=(-H "x-session-token: $session" -H 'x-brevant-client: bench' -H 'host: localhost')

name=bench-$(openssl rand -hex 3)
created=$(curl -sf "${member[@]}" -H 'content-type: application/json' \
  -d "{\"name\":\"$name\",\"main_file\":\"main.ts\",\"files\":[{\"path\":\"main.ts\",\"content\":\"export default () => new Response('hello');\"}]}" \
  "$base/v1/orgs/$org/vops")
read -r vop version host < <(python3 -c '
import json, sys, urllib.parse
c = json.loads(sys.argv[1])
print(c["vop"]["id"], c["version"]["id"], urllib.parse.urlparse(c["address"]).hostname)' "$created")
revision=$(curl -sf "${member[@]}" "$base/v1/orgs/$org/vops/$vop/audience" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["policy"]["revision"])')
curl -sf -o /dev/null -X PUT "${member[@]}" -H 'content-type: application/json' \
  -d "{\"audience\":\"public\",\"invited\":[],\"base_revision\":$revision,\"confirm_public\":true}" \
  "$base/v1/orgs/$org/vops/$vop/audience"

# The first visit stages the version and starts its process.
curl -sf -o /dev/null -H "Host: $host" "$base/"
# Deno alone: the same handler in a Deno process of its own on a loopback port (a vop's own
# process listens on a Unix socket that only its supervisor uses).
deno_port=$(free_port)
deno_dir=$(mktemp -d)
cat >"$deno_dir/alone.ts" <<TS
const handler = () => new Response('hello');
Deno.serve({ hostname: "127.0.0.1", port: $deno_port, onListen() { console.log("listening"); } }, handler);
TS
"$root/platform/runtime/node_modules/@deno/linux-x64-glibc/deno" run --allow-net=127.0.0.1 \
  "$deno_dir/alone.ts" >"$deno_dir/log" 2>&1 &
deno=$!
for _ in $(seq 1 100); do grep -q listening "$deno_dir/log" && break; sleep 0.1; done
url="https://$host/"
supervisor=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' \
  "$state/runtime/$org/supervisor.json")
# The organisation's bearer token, derived as the service derives it.
token=$(python3 - "$(cat "$state/keys/VOPS_SUPERVISOR_KEY")" "$org" <<'PY'
import hashlib, hmac, sys, uuid
key = bytes.fromhex(sys.argv[1])
print(hmac.new(key, b"brevant-vops supervisor v1\0" + uuid.UUID(sys.argv[2]).bytes, hashlib.sha256).hexdigest())
PY
)

wrk_threads=4
# shellcheck source=bench/wrk_measure.sh
source "$root/bench/wrk_measure.sh"

for run in $(seq 1 "$runs"); do
  sign=$(openssl speed -seconds 3 -multi "$cores" rsa2048 2>/dev/null | awk '/^rsa +2048/ {print $6}')
  read -r fd fd_p50 fd_bad < <(measure "$base/" "Host: $host")
  read -r sv sv_p50 sv_bad < <(measure "$supervisor/serve/$vop/$version" \
    "authorization: Bearer $token" "x-vops-request-url: $url")
  read -r dn dn_p50 dn_bad < <(measure "http://127.0.0.1:$deno_port/")
  echo "$sign $fd $fd_p50 $sv $sv_p50 $dn $dn_p50 $fd_bad $sv_bad $dn_bad" >>"$tables"
  echo "run $run: signing $sign/s, front door $fd req/s, supervisor $sv req/s, Deno $dn req/s" >&2
done

PYTHONPATH="$root/bench" python3 - "$tables" "$connections" "$cores" "$seconds" <<'PY'
import sys
from run_table import print_table, read_runs
rows = read_runs(sys.argv[1])
connections, cores, seconds = sys.argv[2], sys.argv[3], sys.argv[4]
lines = [
    ("RSA-2048 signs/s, all %s cores" % cores, lambda r: r[0], "%.0f"),
    ("front door req/s", lambda r: r[1], "%.0f"),
    ("front door p50 ms", lambda r: r[2], "%.2f"),
    ("supervisor alone req/s", lambda r: r[3], "%.0f"),
    ("supervisor alone p50 ms", lambda r: r[4], "%.2f"),
    ("Deno alone req/s", lambda r: r[5], "%.0f"),
    ("Deno alone p50 ms", lambda r: r[6], "%.2f"),
    ("front door / signing (goal >= 0.4)", lambda r: r[1] / r[0], "%.3f"),
    ("front door p50 - Deno p50 ms (goal <= 3)", lambda r: r[2] - r[6], "%.2f"),
    ("supervisor / Deno (goal >= 0.5)", lambda r: r[3] / r[5], "%.3f"),
    ("supervisor p50 - Deno p50 ms (goal <= 1)", lambda r: r[4] - r[6], "%.2f"),
    ("non-2xx answers (front door, supervisor, Deno)", lambda r: r[7] + r[8] + r[9], "%.0f"),
]
print_table(rows, lines, connections, seconds, 48)
PY
