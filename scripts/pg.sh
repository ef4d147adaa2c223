#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster under the build folder.
#   scripts/pg.sh start DIR   initdb (once) and start on a free loopback port; prints env lines
#   scripts/pg.sh stop DIR    stop it (a stopped or missing cluster is fine)
# The server runs as an unprivileged user (initdb refuses root). The login `vops_owner` owns the
# service database `vops`, holds CREATEROLE and CREATEDB, and is not a superuser, so row-level
# security applies to it as it will in production.
set -euo pipefail

cmd=${1:?start or stop}
dir=$(realpath -m "${2:?cluster folder}")
bin=/usr/lib/postgresql/15/bin

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
start)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    # The postgres user must reach the folder; a checkout under a private home cannot be
    # reached, so the data then lives in /tmp and the folder keeps a link to it.
    if ! runuser -u postgres -- test -x "$dir"; then
      if [ ! -L "$dir/data" ]; then
        tmp=$(mktemp -d /tmp/brevant-pg.XXXXXX)
        chmod 755 "$tmp"
        rm -rf "$dir/data"
        ln -s "$tmp" "$dir/data"
      fi
    fi
  fi
  data="$dir/data"
  data=$(realpath -m "$data")
  if [ -f "$data/postmaster.pid" ] && as_owner "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    :
  else
    if [ ! -f "$data/PG_VERSION" ]; then
      mkdir -p "$data"
      [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data"
      chmod 700 "$data"
      as_owner "$bin/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log"; exit 1; }
    fi
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    sock="$data"
    as_owner "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
      -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c timezone=UTC -c max_connections=400 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null || { cat "$data/server.log"; exit 1; }
    echo "$port" > "$dir/port"
    psql=( "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d postgres )
    as_owner "${psql[@]}" <<'SQL'
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vops_owner') THEN
    CREATE ROLE vops_owner LOGIN CREATEROLE CREATEDB NOSUPERUSER PASSWORD 'vops_owner';
  END IF;
END $$;
SQL
    if ! as_owner "${psql[@]}" -tAc "SELECT 1 FROM pg_database WHERE datname='vops'" | grep -q 1; then
      as_owner "${psql[@]}" -c "CREATE DATABASE vops OWNER vops_owner"
    fi
  fi
  port=$(cat "$dir/port")
  echo "BREVANT_PG_PORT=$port"
  echo "DATABASE_URL=postgres://vops_owner:vops_owner@127.0.0.1:$port/vops"
  ;;
stop)
  data=$(realpath -m "$dir/data")
  if [ -f "$data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
