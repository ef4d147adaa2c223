#!/usr/bin/env bash
# By hand, never in CI: one vop visited through the local supervisor alone (its serve route,
# with the organisation's bearer token) against the same handler served by a Deno process of
# its own on a loopback port, with the same connections each after a warm-up (wrk, from apt);
# then one table of min/median/max over the runs, ratios taken within a run, plus the cold
# starts and the resident memory of the supervisor and of the vop's process.
#
#   bench/supervisor_bench.sh [build-folder]                # 3 runs, 10 s each, 16 connections
#   RUNS=5 DURATION=20 CONNECTIONS=64 bench/supervisor_bench.sh build
#   THREADS=4 bench/supervisor_bench.sh                     # the supervisor's threads (default: its own)
#   taskset -c 4,5 bench/supervisor_bench.sh                # everything on those cores only
#
# Builds vops-supervisor in the build folder first when that folder is configured. The
# log-collecting loop stands in for the service, which collects and acknowledges the log
# records once a second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
runs=${RUNS:-3}
seconds=${DURATION:-10}
connections=${CONNECTIONS:-16}
deno_bin=$root/platform/runtime/node_modules/@deno/linux-x64-glibc/deno
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
[ -x "$deno_bin" ] || { echo "Deno is missing: make installs it ($deno_bin)" >&2; exit 1; }
if [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; then
  cmake --build "$build" -j "${JOBS:-2}" --target vops-supervisor >/dev/null
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
uuid() { python3 -c 'import uuid; print(uuid.uuid4())'; }

state=$(mktemp -d)
tables=$state/tables
supervisor="" collector="" deno=""
cleanup() {
  set +e
  for pid in $collector $deno $supervisor; do kill "$pid" 2>/dev/null; done
  for pid in $collector $deno $supervisor; do wait "$pid" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT

org=$(uuid)
vop=$(uuid)
version=$(uuid)
token=$(openssl rand -hex 32)
out=$state/supervisor.out
threads=()
[ -n "${THREADS:-}" ] && threads=(VOPS_SUPERVISOR_THREADS="$THREADS")
env -i PATH="$PATH" VOPS_SUPERVISOR_ORG_ID="$org" VOPS_SUPERVISOR_TOKEN="$token" \
  VOPS_SUPERVISOR_STATE="$state/sv" VOPS_SUPERVISOR_DENO="$deno_bin" \
  VOPS_SUPERVISOR_ASSETS="$root/platform/runtime" "${threads[@]}" \
  "$build/platform/supervisor/vops-supervisor" >"$out" 2>"$state/supervisor.log" &
supervisor=$!
for _ in $(seq 100); do grep -q listening "$out" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$out" || { cat "$state/supervisor.log" >&2; exit 1; }
base=http://127.0.0.1:$(awk '{print $2}' "$out")
auth="authorization: Bearer $token"

handler="export default () => new Response('hello');"
deploy() {  # VERSION
  local body
  body=$(python3 -c 'import json,sys; print(json.dumps({"entry": "main.ts", "env": {}, "files": {"main.ts": sys.argv[1]},
    "org_id": sys.argv[2], "version_id": sys.argv[3], "vop_id": sys.argv[4]}))' "$handler" "$org" "$1" "$vop")
  curl -sf -o /dev/null -H "$auth" -H 'content-type: application/json' "$base/deploy" -d "$body"
}
url="https://hello.acme.vops.localhost/"
deploy "$version"
cold=$(curl -s -o /dev/null -w '%{time_total}' -H "$auth" -H "x-vops-request-url: $url" "$base/serve/$vop/$version")
# A second version of the same code: the cold start a save or an idle stop costs.
version2=$(uuid)
deploy "$version2"
warm=$(curl -s -o /dev/null -w '%{time_total}' -H "$auth" -H "x-vops-request-url: $url" "$base/serve/$vop/$version2")
vop_pid=$(pgrep -P "$supervisor" -f "$version/")

# Deno alone: the same handler in a Deno process of its own on a loopback port (a vop's own
# process listens on a unix socket that only its supervisor can use).
deno_port=$(free_port)
cat >"$state/alone.ts" <<TS
const handler = () => new Response('hello');
Deno.serve({ hostname: "127.0.0.1", port: $deno_port, onListen() { console.log("listening"); } }, handler);
TS
env -i PATH="$PATH" DENO_NO_UPDATE_CHECK=1 DENO_DIR="$state/deno-dir" NO_COLOR=1 \
  "$deno_bin" run --allow-net=127.0.0.1 "$state/alone.ts" >"$state/deno.log" 2>&1 &
deno=$!
for _ in $(seq 100); do grep -q listening "$state/deno.log" && break; sleep 0.1; done
grep -q listening "$state/deno.log" || { cat "$state/deno.log" >&2; exit 1; }

python3 - "$base" "$token" <<'PY' &
import json, sys, time, urllib.request
base, token = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
auth = {"authorization": "Bearer " + token}
while True:
    try:
        while True:
            with opener.open(urllib.request.Request(base + "/logs", headers=auth), timeout=5) as r:
                ids = [rec["event_id"] for rec in json.load(r)["logs"]]
            if not ids:
                break
            body = json.dumps({"event_ids": ids}).encode()
            req = urllib.request.Request(base + "/logs/ack", data=body, headers={**auth, "content-type": "application/json"})
            opener.open(req, timeout=5).read()
            if len(ids) < 1000:
                break
    except OSError:
        sys.exit(0)
    time.sleep(1)
PY
collector=$!

wrk_threads=2
# shellcheck source=bench/wrk_measure.sh
source "$root/bench/wrk_measure.sh"

# CPU time (user + system, clock ticks) a process has used so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
for run in $(seq 1 "$runs"); do
  sv_before=$(ticks "$supervisor") vop_before=$(ticks "$vop_pid")
  read -r sv sv_p50 sv_bad < <(measure "$base/serve/$vop/$version" "$auth" "x-vops-request-url: $url")
  sv_cpu=$(($(ticks "$supervisor") - sv_before)) vop_cpu=$(($(ticks "$vop_pid") - vop_before))
  dn_before=$(ticks "$deno")
  read -r dn dn_p50 dn_bad < <(measure "http://127.0.0.1:$deno_port/")
  dn_cpu=$(($(ticks "$deno") - dn_before))
  # CPU per request in microseconds, over the warm-up and the measured run (the warm-up counted
  # at the measured rate).
  read -r sv_us vop_us dn_us < <(python3 -c '
import sys
hz, seconds, sv, dn, sv_cpu, vop_cpu, dn_cpu = map(float, sys.argv[1:])
warm = (seconds + 2) / seconds
us = lambda cpu, rate: cpu / hz * 1e6 / (rate * seconds * warm)
print(us(sv_cpu, sv), us(vop_cpu, sv), us(dn_cpu, dn))' "$hz" "$seconds" "$sv" "$dn" "$sv_cpu" "$vop_cpu" "$dn_cpu")
  echo "$sv $sv_p50 $dn $dn_p50 $sv_bad $dn_bad $sv_us $vop_us $dn_us" >>"$tables"
  echo "run $run: supervisor $sv req/s (p50 $sv_p50 ms), Deno $dn req/s (p50 $dn_p50 ms)" >&2
done

echo "cold start, first version (empty Deno cache: the bootstrap is compiled): ${cold}s"
echo "cold start, later version (Deno cache warm): ${warm}s"
PYTHONPATH="$root/bench" python3 - "$tables" "$connections" "$seconds" <<'PY'
import sys
from run_table import print_table, read_runs
rows = read_runs(sys.argv[1])
connections, seconds = sys.argv[2], sys.argv[3]
lines = [
    ("supervisor alone req/s", lambda r: r[0], "%.0f"),
    ("supervisor alone p50 ms", lambda r: r[1], "%.2f"),
    ("Deno alone req/s", lambda r: r[2], "%.0f"),
    ("Deno alone p50 ms", lambda r: r[3], "%.2f"),
    ("supervisor / Deno (goal >= 0.5)", lambda r: r[0] / r[2], "%.3f"),
    ("supervisor p50 - Deno p50 ms (goal <= 1)", lambda r: r[1] - r[3], "%.2f"),
    ("non-2xx answers or socket errors (supervisor, Deno)", lambda r: r[4] + r[5], "%.0f"),
    ("CPU per visit, supervisor us (about)", lambda r: r[6], "%.1f"),
    ("CPU per visit, its vop process us (about)", lambda r: r[7], "%.1f"),
    ("CPU per request, Deno alone us (about)", lambda r: r[8], "%.1f"),
]
print_table(rows, lines, connections, seconds, 52)
PY
echo "== resident memory"
grep VmRSS "/proc/$supervisor/status" | sed 's/^/supervisor /'
grep VmRSS "/proc/$vop_pid/status" | sed 's/^/vop process /'
echo "supervisor threads: $(ls /proc/$supervisor/task | wc -l)"
