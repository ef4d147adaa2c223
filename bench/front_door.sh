#!/usr/bin/env bash
# By hand, never in CI: a public vop visited through the front door (Host header to the
# service's loopback port) against the same vop's Deno process reached directly, 16 connections
# each after a warm-up (wrk, from apt), beside the machine's RSA-2048 signing rate: every visit
# signs one identity statement, so that rate bounds the front door.
#
# Needs `make run` in another terminal; takes the organisation id and session it prints.
#   bench/front_door.sh <org id> <session token> [port] [seconds] [connections]
set -euo pipefail
org=${1:?organisation id}
session=${2:?session token}
port=${3:-4770}
seconds=${4:-10}
connections=${5:-16}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
base=http://127.0.0.1:$port
name=bench-$(openssl rand -hex 3)

created=$(curl -sf -H "x-session-token: $session" -H 'x-brevant-client: bench' \
  -H 'host: localhost' -H 'content-type: application/json' \
  -d "{\"name\":\"$name\",\"main_file\":\"main.ts\",\"files\":[{\"path\":\"main.ts\",\"content\":\"export default () => new Response('hello');\"}]}" \
  "$base/v1/orgs/$org/vops")
read -r vop version host < <(python3 -c '
import json, sys, urllib.parse
c = json.loads(sys.argv[1])
print(c["vop"]["id"], c["version"]["id"], urllib.parse.urlparse(c["address"]).hostname)' "$created")
cleanup() {
  curl -sf -X DELETE -H "x-session-token: $session" -H 'x-brevant-client: bench' \
    -H 'host: localhost' "$base/v1/orgs/$org/vops/$vop" >/dev/null || true
}
trap cleanup EXIT
revision=$(curl -sf -H "x-session-token: $session" -H 'host: localhost' \
  "$base/v1/orgs/$org/vops/$vop/audience" | python3 -c 'import json,sys; print(json.load(sys.stdin)["policy"]["revision"])')
curl -sf -o /dev/null -X PUT -H "x-session-token: $session" -H 'x-brevant-client: bench' \
  -H 'host: localhost' -H 'content-type: application/json' \
  -d "{\"audience\":\"public\",\"invited\":[],\"base_revision\":$revision,\"confirm_public\":true}" \
  "$base/v1/orgs/$org/vops/$vop/audience"

# The first visit stages the version and starts its process.
curl -sf -o /dev/null -H "Host: $host" "$base/"
deno=$(pgrep -f "$version/" | head -1)
read -r key < <(tr '\0' '\n' </proc/$deno/cmdline | grep -A1 'entry.ts$' | tail -1)
direct=$(ss -ltnpH | grep "pid=$deno," | awk '{print $4}' | sed 's/.*://' | head -1)
url="https://$host/"

echo "== RSA-2048 signing, all cores"
openssl speed -multi "$(nproc)" rsa2048 2>/dev/null | grep -E '^rsa +2048' || true
echo "== through the front door ($connections connections)"
wrk -t4 -c"$connections" -d2s -H "Host: $host" "$base/" >/dev/null
wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Host: $host" "$base/" \
  | grep -E 'Requests/sec|^ +50%|^ +99%|Non-2xx'
echo "== straight to the vop's Deno process ($connections connections)"
wrk -t4 -c"$connections" -d2s -H "x-vops-sv-key: $key" -H "x-vops-sv-url: $url" \
  "http://127.0.0.1:$direct/" >/dev/null
wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "x-vops-sv-key: $key" \
  -H "x-vops-sv-url: $url" "http://127.0.0.1:$direct/" | grep -E 'Requests/sec|^ +50%|^ +99%|Non-2xx'
echo "(the front door also records every visit; its request runs are listed within their bounds)"
