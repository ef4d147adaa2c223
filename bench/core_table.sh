#!/usr/bin/env bash
# The core efficiency table in one go: the HTTP server, the pool and the outbound client, each
# against the limit it is held to, measured side by side on this machine.
#
#   bench/core_table.sh              three runs of every row, then the table
#   RUNS=5 DURATION=20 bench/core_table.sh
#   ROWS="members" bench/core_table.sh   only some rows (any of jwks health pool members)
#   PIN=1 ROWS=members bench/core_table.sh   the stand-in on a CPU of its own, wrk on another,
#                                            the service on the rest: what the stand-in alone
#                                            can carry, without competing for a CPU
#
# Rows (wrk -t4 -c64 unless said otherwise; every ratio is taken within one run, then the
# min / median / max over the runs is shown):
#   jwks      GET /.well-known/jwks.json on the service   vs nginx serving the same bytes
#   health    GET /health on the service (one query)      vs nginx, same run
#   pool      bench/pool_bench, 64 tasks, 20 connections  vs bare blocking libpq on 20 threads,
#             on 1, 4 and 8 event-loop threads               non-blocking libpq, pgbench -M extended
#             (and with 20 tasks, where nobody queues)
#   members   GET /v1/orgs/<org>/vops as a member (two    vs one round trip to the stand-in
#             platform calls per request), p50 and p99,      under the same load, by wrk and
#             platform connections opened while measured     by the outbound client alone
#                                                            (bench/client_bench)
#             and again with one caller at a time (wrk -c1)  vs one round trip, also alone
#
# It builds the service and the pool bench in build-bench/ (JOBS=2), installs nginx and wrk
# from apt when they are missing (root or sudo; never part of `make test`), starts its own
# PostgreSQL cluster, platform stand-in, service and nginx on free loopback ports, and stops
# every one of them when it ends, also on failure or Ctrl-C. Nothing but loopback is reached.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
runs=${RUNS:-3}
duration=${DURATION:-10}
jobs=${JOBS:-2}
queries=${QUERIES:-100000}
rows=" ${ROWS:-jwks health pool members} "
want() { [[ $rows == *" $1 "* ]]; }
work=$build/core-table
mkdir -p "$work"
results=$work/results.tsv
: >"$results"

started=()   # pids this script started
nginx_conf=""
cleanup() {
  set +e
  if [ -n "$nginx_conf" ] && [ -f "$work/nginx/nginx.pid" ]; then
    nginx -c "$nginx_conf" -s stop 2>/dev/null
  fi
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null
  done
  "$root/scripts/pg.sh" stop "$build/pg-bench"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_for() {  # URL [header]: until it answers 200, at most 20 s
  for _ in $(seq 1 200); do
    if curl -fsS -o /dev/null ${2:+-H "$2"} "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# ---- Tools ----
need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
command -v pgbench >/dev/null || need+=(postgresql-client-15)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing ${need[*]} from apt"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # The nginx package would start a server of its own on port 80; only the binary is wanted.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    removal="$sudo rm -f /usr/sbin/policy-rc.d"
  fi
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  [ -n "${removal:-}" ] && $removal
fi
PATH=$PATH:/usr/sbin

# PIN=1: the last CPU for the stand-in, the one before for wrk, the rest for the service.
standin_cpus="" wrk_cpus="" service_cpus=""
if [ "${PIN:-0}" = 1 ]; then
  cpus=$(nproc)
  [ "$cpus" -ge 4 ] || { echo "PIN=1 needs 4 CPUs or more" >&2; exit 1; }
  standin_cpus="taskset -c $((cpus - 1))" wrk_cpus="taskset -c $((cpus - 2))"
  service_cpus="taskset -c 0-$((cpus - 3))"
fi

# ---- Build ----
if [ ! -f "$build/build.ninja" ]; then
  launcher=""
  command -v ccache >/dev/null && launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANT_BENCH=ON \
    -DBREVANT_TESTS=OFF $launcher >/dev/null
fi
targets=(brevant-vops)
want pool && targets+=(pool_bench)
want members && targets+=(client_bench)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# ---- PostgreSQL, stand-in, service ----
eval "$(PG_FAST=1 "$root/scripts/pg.sh" start "$build/pg-bench" | sed 's/^/export /')"
pg_url=$DATABASE_URL

umask 077
[ -s "$work/identity.pem" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/identity.pem" 2>/dev/null
[ -s "$work/cookie-secret" ] || openssl rand -hex 48 >"$work/cookie-secret"
[ -s "$work/callback-token" ] || openssl rand -hex 32 >"$work/callback-token"
session=bench-session-$(openssl rand -hex 12)
python3 - "$root/platform/standin.example.json" "$work/callback-token" "$session" >"$work/standin.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["callback_token"] = open(sys.argv[2]).read().strip()
config["orgs"][0]["members"][0]["sessions"] = [sys.argv[3]]
json.dump(config, sys.stdout)
PY
umask 022
org=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["orgs"][0]["id"])' "$work/standin.json")

standin_port=$(free_port)
$standin_cpus python3 "$root/platform/auth_standin.py" --port "$standin_port" --state "$work/platform" \
  --config "$work/standin.json" --test-controls >"$work/standin.log" 2>&1 &
standin_pid=$!
started+=($standin_pid)
standin=http://127.0.0.1:$standin_port
wait_for "http://127.0.0.1:$standin_port/.well-known/jwks.json"

service_port=$(free_port)
(
  export DATABASE_URL=$pg_url PORT=$service_port
  export AUTH_VALIDATE_URL=http://127.0.0.1:$standin_port
  export AUTH_CALLBACK_TOKEN=$(cat "$work/callback-token")
  export COOKIE_SECRET=$(cat "$work/cookie-secret")
  export VOPS_IDENTITY_PRIV_KEY_PATH=$work/identity.pem
  export VOPS_RECOVERY_DAYS=30 VOPS_CONTROL_HOST=localhost VOPS_APP_DOMAIN=vops.localhost
  export VOPS_AUTH_DOMAIN=org.localhost SPDLOG_LEVEL=brevant_vops=warn
  exec $service_cpus "$build/brevant-vops" serve
) >"$work/service.log" 2>&1 &
service_pid=$!
started+=($service_pid)
service=http://127.0.0.1:$service_port
wait_for "$service/health" "Host: localhost"

if want jwks || want health; then
  # nginx serves the very bytes of the service's key set.
  mkdir -p "$work/nginx/root/.well-known"
  curl -fsS -H "Host: localhost" "$service/.well-known/jwks.json" >"$work/nginx/root/.well-known/jwks.json"
  nginx_port=$(free_port)
  nginx_conf=$work/nginx/nginx.conf
  cat >"$nginx_conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    location / { try_files \$uri =404; }
  }
}
CONF
  mkdir -p "$work/nginx/tmp"
  nginx -c "$nginx_conf"
  wait_for "http://127.0.0.1:$nginx_port/.well-known/jwks.json"
fi

# ---- Measuring ----
ticks=$(getconf CLK_TCK)
cpu_ticks() {  # PID...: user+system ticks of the processes and their threads
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() {
  local master
  master=$(cat "$work/nginx/nginx.pid")
  echo "$master $(pgrep -P "$master" | tr '\n' ' ')"
}

# wrk URL PIDS [header...]: prints "rps cpu_us_per_request p50_ms p99_ms"
measure() {
  local url=$1 pids=$2
  shift 2
  local headers=()
  for h in "$@"; do headers+=(-H "$h"); done
  # Warm: connections open, pools filled.
  # CONNS=1 measures one caller at a time: a route's own cost, nothing queued anywhere.
  local conns=${CONNS:-64}
  local threads=$((conns < 4 ? conns : 4))
  $wrk_cpus wrk -t$threads -c$conns -d2s "${headers[@]}" "$url" >/dev/null
  [ -n "${after_warm:-}" ] && $after_warm
  local before after out
  before=$(cpu_ticks $pids)
  out=$($wrk_cpus wrk -t$threads -c$conns -d"${duration}s" --latency "${headers[@]}" "$url")
  after=$(cpu_ticks $pids)
  python3 - "$out" "$before" "$after" "$ticks" <<'PY'
import re, sys
out, before, after, ticks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
total = int(re.search(r"(\d+) requests in", out).group(1))
# Anchored: the "+/- Stdev" column can end in "99%" too (e.g. 93.99%).
p50 = ms(re.search(r"^\s*50%\s+(\S+)", out, re.M).group(1))
p99 = ms(re.search(r"^\s*99%\s+(\S+)", out, re.M).group(1))
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
errors = re.search(r"Socket errors: (.*)", out)
if bad or errors:
    print(f"warning: {bad.group(0) if bad else ''} {errors.group(0) if errors else ''}", file=sys.stderr)
cpu_us = (after - before) / ticks / max(total, 1) * 1e6
print(f"{rps:.0f} {cpu_us:.1f} {p50:.3f} {p99:.3f}")
PY
}

record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results"; }

# The stand-in records every call; forgetting them keeps its memory and collector work flat.
forget_calls() { curl -fsS -X DELETE "$standin/__standin/calls" >/dev/null; }
standin_accepted() { curl -fsS "$standin/__standin/connections" | python3 -c 'import json,sys; print(json.load(sys.stdin)["accepted"])'; }
time_wait_list() { ss -Htan state time-wait "( dport = :$standin_port )" | awk '{print $(NF-1), $NF}' | sort; }
mark_accepted() {  # runs inside measure's subshell
  standin_accepted >"$work/accepted-before"
  time_wait_list >"$work/time-wait-before"
}

if want members; then
  # The member row's premise: one request of the route costs exactly two platform calls.
  forget_calls
  curl -fsS -o /dev/null -H "Host: localhost" -H "x-session-token: $session" "$service/v1/orgs/$org/vops"
  calls=$(curl -fsS "$standin/__standin/calls" |
    python3 -c 'import json,sys; print(" ".join(c["method"] + " " + c["path"].split("?")[0] for c in json.load(sys.stdin)))')
  echo "platform calls of one member list request: $calls"
fi

printf 'SELECT 1;\n' >"$work/select1.sql"
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs"
  if want jwks || want health; then
    read -r n_rps n_cpu _ _ < <(measure "http://127.0.0.1:$nginx_port/.well-known/jwks.json" "$(nginx_pids)")
    record "$run" nginx_rps "$n_rps"; record "$run" nginx_cpu "$n_cpu"
  fi
  if want jwks; then
    read -r j_rps j_cpu _ _ < <(measure "$service/.well-known/jwks.json" "$service_pid" "Host: localhost")
    record "$run" jwks_rps "$j_rps"; record "$run" jwks_cpu "$j_cpu"
  fi
  if want health; then
    read -r h_rps h_cpu _ _ < <(measure "$service/health" "$service_pid" "Host: localhost")
    record "$run" health_rps "$h_rps"; record "$run" health_cpu "$h_cpu"
  fi

  if want pool; then
    for threads in 1 4 8; do
      out=$("$build/bench/pool_bench" "$pg_url" 64 20 "$threads" "$queries")
      record "$run" "pool_t$threads" "$(sed -n 's/.*pool, .*: *\([0-9]*\) queries\/s/\1/p' <<<"$out")"
      record "$run" "nonblocking_t$threads" "$(sed -n 's/.*non-blocking on .*: *\([0-9]*\) queries\/s/\1/p' <<<"$out")"
      [ "$threads" = 4 ] && record "$run" bare_blocking "$(sed -n 's/.*blocking threads: *\([0-9]*\) queries\/s/\1/p' <<<"$out")"
      # As many tasks as connections: nobody queues, so no session changes loops.
      out=$(ONLY=pool "$build/bench/pool_bench" "$pg_url" 20 20 "$threads" "$queries")
      record "$run" "pool20_t$threads" "$(sed -n 's/.*pool, .*: *\([0-9]*\) queries\/s/\1/p' <<<"$out")"
    done
    pg_tps=$(PGPASSWORD=$(cat "$build/pg-bench/keys/PG_VOPS_OWNER_PASSWORD") pgbench -n -M extended -f "$work/select1.sql" -c 20 -j 4 \
      -T "$duration" -h 127.0.0.1 -p "$BREVANT_PG_PORT" -U vops_owner vops 2>/dev/null |
      sed -n 's/^tps = \([0-9.]*\).*/\1/p')
    record "$run" pgbench "${pg_tps%.*}"
  fi

  if want members; then
    # The stand-in's own time per call (its CPU) and round trip under the same load.
    forget_calls
    read -r _ p_cpu p_p50 p_p99 < <(measure "$standin/v1/me" "$standin_pid" "x-session-token: $session")
    record "$run" platform_p50 "$p_p50"; record "$run" platform_p99 "$p_p99"; record "$run" platform_cpu "$p_cpu"
    # The same round trip through the outbound client, without the route around it.
    forget_calls
    out=$("$build/bench/client_bench" "$standin/v1/me" 64 4 "$duration" "x-session-token=$session")
    record "$run" client_p50 "$(sed -n 's/.* p50 \([0-9.]*\) ms.*/\1/p' <<<"$out")"
    # Churn: connections the stand-in accepted during the measured part of the member run
    # (after the warm-up has opened the service's set); none when every one is reused.
    forget_calls
    after_warm=mark_accepted
    # The CPU measured is the stand-in's, per member list request: its two calls as the route
    # makes them. One Python thread, so 1 s / that is the most requests it can carry.
    read -r m_rps m_cpu m_p50 m_p99 < <(measure "$service/v1/orgs/$org/vops" "$standin_pid" "Host: localhost" "x-session-token: $session")
    after_warm=""
    record "$run" members_rps "$m_rps"; record "$run" members_p50 "$m_p50"; record "$run" members_p99 "$m_p99"
    record "$run" members_standin_cpu "$m_cpu"
    # Sockets towards the stand-in that entered TIME_WAIT during the measured part.
    record "$run" time_wait "$(comm -13 "$work/time-wait-before" <(time_wait_list) | wc -l)"
    # Less the one connection of the reading itself.
    record "$run" opened "$(($(standin_accepted) - $(cat "$work/accepted-before") - 1))"
    # One caller at a time: the route's own share, without the stand-in's queue (a single
    # Python thread, busy most of the time under 64 callers).
    forget_calls
    read -r _ _ a_p50 _ < <(CONNS=1 measure "$standin/v1/me" "$standin_pid" "x-session-token: $session")
    record "$run" platform_alone_p50 "$a_p50"
    forget_calls
    read -r _ _ a_p50 _ < <(CONNS=1 measure "$service/v1/orgs/$org/vops" "$service_pid" "Host: localhost" "x-session-token: $session")
    record "$run" members_alone_p50 "$a_p50"
    forget_calls
  fi
done

python3 - "$results" <<'PY'
import statistics, sys
from collections import defaultdict
runs = defaultdict(dict)
for line in open(sys.argv[1]):
    run, key, value = line.rstrip("\n").split("\t")
    runs[int(run)][key] = float(value) if value else float("nan")

def spread(f, fmt="{:.0f}"):
    values = sorted(f(r) for r in runs.values())
    return "/".join(fmt.format(v) for v in (values[0], statistics.median(values), values[-1]))

have = set().union(*(r.keys() for r in runs.values()))
rows = []
if "jwks_rps" in have:
    rows.append(("GET /.well-known/jwks.json", spread(lambda r: r["jwks_rps"]) + " req/s, " +
     spread(lambda r: r["jwks_cpu"], "{:.0f}") + " µs CPU",
     "nginx " + spread(lambda r: r["nginx_rps"]) + " req/s, " + spread(lambda r: r["nginx_cpu"], "{:.0f}") + " µs",
     spread(lambda r: r["jwks_rps"] / r["nginx_rps"], "{:.2f}"), ">= 0.6"))
if "health_rps" in have:
    rows.append(("GET /health (one query)", spread(lambda r: r["health_rps"]) + " req/s, " +
     spread(lambda r: r["health_cpu"], "{:.0f}") + " µs CPU",
     "nginx, same run", spread(lambda r: r["health_rps"] / r["nginx_rps"], "{:.2f}"), ">= 0.25"))
if "pool_t4" in have:
    rows.append(("pool, 64 tasks, 4 threads", spread(lambda r: r["pool_t4"]) + " q/s",
     "bare blocking " + spread(lambda r: r["bare_blocking"]) + ", pgbench " + spread(lambda r: r["pgbench"]),
     spread(lambda r: r["pool_t4"] / r["bare_blocking"], "{:.2f}") + " (pgbench " +
     spread(lambda r: r["pool_t4"] / r["pgbench"], "{:.2f}") + ")", ">= 0.85"))
for t in (1, 4, 8) if "pool_t4" in have else ():
    rows.append((f"pool on {t} thread(s)", spread(lambda r: r[f"pool_t{t}"]) + " q/s",
                 "non-blocking libpq " + spread(lambda r: r[f"nonblocking_t{t}"]),
                 spread(lambda r: r[f"pool_t{t}"] / r[f"nonblocking_t{t}"], "{:.2f}"),
                 "rising with threads"))
for t in (1, 4, 8) if "pool20_t4" in have else ():
    rows.append((f"pool, 20 tasks on {t} thread(s)", spread(lambda r: r[f"pool20_t{t}"]) + " q/s",
                 "non-blocking libpq " + spread(lambda r: r[f"nonblocking_t{t}"]) +
                 ", bare blocking " + spread(lambda r: r["bare_blocking"]),
                 spread(lambda r: r[f"pool20_t{t}"] / r[f"nonblocking_t{t}"], "{:.2f}") +
                 " (blocking " + spread(lambda r: r[f"pool20_t{t}"] / r["bare_blocking"], "{:.2f}") + ")",
                 "(no queue)"))
if "members_p50" in have:
    rows.append(("member list (2 platform calls)",
                 "p50 " + spread(lambda r: r["members_p50"], "{:.1f}") + " ms, p99 " +
                 spread(lambda r: r["members_p99"], "{:.1f}") + " ms, " +
                 spread(lambda r: r["members_rps"]) + " req/s, platform connections opened " +
                 spread(lambda r: r["opened"]) + ", new in TIME_WAIT " + spread(lambda r: r["time_wait"]),
                 "platform round trip p50 " + spread(lambda r: r["platform_p50"], "{:.1f}") + " ms, p99 " +
                 spread(lambda r: r["platform_p99"], "{:.1f}") + " ms, stand-in CPU " +
                 spread(lambda r: r["platform_cpu"]) + " µs/call; through the client alone p50 " +
                 spread(lambda r: r["client_p50"], "{:.1f}") + " ms",
                 "p50 - 2 trips: " + spread(lambda r: r["members_p50"] - 2 * r["platform_p50"], "{:.1f}") + " ms",
                 "≈ 1 ms, no churn"))
if "members_standin_cpu" in have:
    rows.append(("member list, the stand-in's share",
                 spread(lambda r: r["members_rps"]) + " req/s",
                 "stand-in CPU " + spread(lambda r: r["members_standin_cpu"]) +
                 " µs per request (its two calls): at most " +
                 spread(lambda r: 1e6 / r["members_standin_cpu"]) + " req/s on its one thread",
                 "busy " + spread(lambda r: r["members_rps"] * r["members_standin_cpu"] / 1e6, "{:.2f}"),
                 "(the stand-in's load)"))
if "members_alone_p50" in have:
    rows.append(("member list, one caller at a time",
                 "p50 " + spread(lambda r: r["members_alone_p50"], "{:.2f}") + " ms",
                 "platform round trip p50 " + spread(lambda r: r["platform_alone_p50"], "{:.2f}") + " ms",
                 "p50 - 2 trips: " + spread(lambda r: r["members_alone_p50"] - 2 * r["platform_alone_p50"], "{:.2f}") + " ms",
                 "≈ 1 ms"))
print(f"\nmin/median/max of {len(runs)} runs")
print("| what | measured | limit | ratio | goal |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
PY
