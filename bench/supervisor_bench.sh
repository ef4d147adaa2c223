#!/usr/bin/env bash
# By hand, never in CI: a visit through the local supervisor against the same request sent
# straight to the vop's Deno process, 64 connections each (wrk, from apt), plus the cold start
# and the resident memory of the supervisor and of the vop process.
#   bench/supervisor_bench.sh [build-folder] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
state=$(mktemp -d)
org=$(python3 -c 'import uuid; print(uuid.uuid4())')
vop=$(python3 -c 'import uuid; print(uuid.uuid4())')
version=$(python3 -c 'import uuid; print(uuid.uuid4())')
token=$(openssl rand -hex 32)
out=$state/supervisor.out
VOPS_SUPERVISOR_ORG_ID=$org VOPS_SUPERVISOR_TOKEN=$token VOPS_SUPERVISOR_STATE=$state \
VOPS_SUPERVISOR_DENO=$root/platform/runtime/node_modules/@deno/linux-x64-glibc/deno \
VOPS_SUPERVISOR_ASSETS=$root/platform/runtime VOPS_SUPERVISOR_THREADS=${THREADS:-2} \
  "$build/platform/supervisor/vops-supervisor" >"$out" 2>"$state/supervisor.log" &
supervisor=$!
trap 'kill $supervisor 2>/dev/null; wait $supervisor 2>/dev/null; rm -rf "$state"' EXIT
for _ in $(seq 100); do grep -q listening "$out" 2>/dev/null && break; sleep 0.05; done
base=http://127.0.0.1:$(awk '{print $2}' "$out")
auth="authorization: Bearer $token"

files='{"main.ts":"export default () => new Response(\"hello\");"}'
curl -sf -H "$auth" -H 'content-type: application/json' "$base/deploy" \
  -d "{\"entry\":\"main.ts\",\"env\":{},\"files\":$files,\"org_id\":\"$org\",\"version_id\":\"$version\",\"vop_id\":\"$vop\"}" >/dev/null
url="https://hello.acme.vops.localhost/"
cold=$(curl -s -o /dev/null -w '%{time_total}' -H "$auth" -H "x-vops-request-url: $url" "$base/serve/$vop/$version")
echo "cold start, first version (empty Deno cache: the bootstrap is compiled): ${cold}s"
# A second version of the same code: the cold start a save or an idle stop costs.
version2=$(python3 -c 'import uuid; print(uuid.uuid4())')
curl -sf -H "$auth" -H 'content-type: application/json' "$base/deploy" \
  -d "{\"entry\":\"main.ts\",\"env\":{},\"files\":$files,\"org_id\":\"$org\",\"version_id\":\"$version2\",\"vop_id\":\"$vop\"}" >/dev/null
warm=$(curl -s -o /dev/null -w '%{time_total}' -H "$auth" -H "x-vops-request-url: $url" "$base/serve/$vop/$version2")
echo "cold start, later version (Deno cache warm): ${warm}s"

deno=$(pgrep -P $supervisor -f "$version/")
read -r key < <(tr '\0' '\n' </proc/$deno/cmdline | grep -A1 'entry.ts$' | tail -1)
port=$(ss -ltnpH | grep "pid=$deno," | awk '{print $4}' | sed 's/.*://')

# The service collects and acknowledges the log records once a second; so does this loop.
python3 - "$base" "$token" <<'PY' &
import json, sys, time, urllib.request
base, token = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
auth = {"authorization": "Bearer " + token}
while True:
    try:
        with opener.open(urllib.request.Request(base + "/logs", headers=auth), timeout=5) as r:
            ids = [rec["event_id"] for rec in json.load(r)["logs"]]
        if ids:
            body = json.dumps({"event_ids": ids}).encode()
            req = urllib.request.Request(base + "/logs/ack", data=body, headers={**auth, "content-type": "application/json"})
            opener.open(req, timeout=5).read()
    except OSError:
        sys.exit(0)
    time.sleep(1)
PY
collector=$!
trap 'kill $collector 2>/dev/null; kill $supervisor 2>/dev/null; wait $supervisor 2>/dev/null; rm -rf "$state"' EXIT

echo "== through the supervisor"
wrk -t4 -c64 -d1s -H "$auth" -H "x-vops-request-url: $url" "$base/serve/$vop/$version" >/dev/null
wrk -t4 -c64 -d${seconds}s --latency -H "$auth" -H "x-vops-request-url: $url" "$base/serve/$vop/$version" \
  | grep -E 'Requests/sec|^ +50%|^ +99%'
echo "== straight to the Deno process"
wrk -t4 -c64 -d1s -H "x-vops-sv-key: $key" -H "x-vops-sv-url: $url" "http://127.0.0.1:$port/" >/dev/null
wrk -t4 -c64 -d${seconds}s --latency -H "x-vops-sv-key: $key" -H "x-vops-sv-url: $url" "http://127.0.0.1:$port/" \
  | grep -E 'Requests/sec|^ +50%|^ +99%'
echo "== resident memory"
grep VmRSS /proc/$supervisor/status | sed 's/^/supervisor /'
grep VmRSS /proc/$deno/status | sed 's/^/vop process /'
