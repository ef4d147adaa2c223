#!/usr/bin/env bash
# A PostgreSQL 15 cluster under the build folder.
#   scripts/pg.sh start DIR [KEYS]   initdb (once) and start on a free loopback port; prints env lines
#   scripts/pg.sh stop DIR           stop it (a stopped or missing cluster is fine)
# The server runs as an unprivileged user (initdb refuses root). The login `vops_owner` owns the
# service database `vops`, holds CREATEROLE and CREATEDB, and is not a superuser, so row-level
# security applies to it as it will in production.
#
# Nothing logs in without a password: TCP connections (the only ones the service, the vops'
# database logins and the tests make) use scram-sha-256, and the local socket, in the data
# folder only the server's own OS user can enter, admits that user alone (peer), as the
# superuser, which has no password at all. vops_owner's password is generated once into
# KEYS/PG_VOPS_OWNER_PASSWORD (KEYS defaults to DIR/keys) and set again at every start, so a
# cluster made by an older version of this script loses its built-in one.
#
# The cluster is durable (fsync, synchronous commit, full-page writes). PG_FAST=1 turns all
# three off for throwaway clusters (the tests, the benchmarks), where a crash loses nothing
# that matters.
set -euo pipefail

cmd=${1:?start or stop}
dir=$(realpath -m "${2:?cluster folder}")
keys=$(realpath -m "${3:-$dir/keys}")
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

  (umask 077 && mkdir -p "$keys")
  password_file="$keys/PG_VOPS_OWNER_PASSWORD"
  [ -s "$password_file" ] || (umask 077 && openssl rand -hex 32 >"$password_file")
  password=$(cat "$password_file")

  if [ ! -f "$data/PG_VERSION" ]; then
    mkdir -p "$data"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data"
    chmod 700 "$data"
    # trust only until the authentication rules below replace it, before the first start.
    as_owner "$bin/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log"; exit 1; }
  fi
  # Written at every start (and loaded by a running server), so that no cluster keeps trust.
  server_user=$(as_owner id -un)
  as_owner tee "$data/pg_hba.conf" >/dev/null <<HBA
# Written by scripts/pg.sh at every start.
# TYPE  DATABASE  USER  ADDRESS       METHOD
local   all       all                 peer map=owner
host    all       all   127.0.0.1/32  scram-sha-256
host    all       all   ::1/128       scram-sha-256
HBA
  as_owner tee "$data/pg_ident.conf" >/dev/null <<IDENT
# Written by scripts/pg.sh at every start: the server's OS user is the superuser.
owner  $server_user  postgres
IDENT
  if [ -f "$data/postmaster.pid" ] && as_owner "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    as_owner "$bin/pg_ctl" -D "$data" reload >/dev/null
    port=$(cat "$dir/port")
  else
    settings="-c listen_addresses=127.0.0.1 -c timezone=UTC -c max_connections=400 -c password_encryption=scram-sha-256"
    if [ "${PG_FAST:-0}" = 1 ]; then
      settings="$settings -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    else
      settings="$settings -c fsync=on -c synchronous_commit=on -c full_page_writes=on"
    fi
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    as_owner "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
      -o "-p $port -k $data $settings" start >/dev/null || { cat "$data/server.log"; exit 1; }
    echo "$port" > "$dir/port"
  fi
  # As the superuser over the local socket; the password travels on standard input only.
  psql=( "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -U postgres -d postgres )
  as_owner "${psql[@]}" <<SQL
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vops_owner') THEN
    CREATE ROLE vops_owner LOGIN CREATEROLE CREATEDB NOSUPERUSER;
  END IF;
END \$\$;
ALTER ROLE vops_owner PASSWORD '$password';
SQL
  if ! as_owner "${psql[@]}" -tAc "SELECT 1 FROM pg_database WHERE datname='vops'" | grep -q 1; then
    as_owner "${psql[@]}" -c "CREATE DATABASE vops OWNER vops_owner"
  fi
  echo "BREVANT_PG_PORT=$port"
  echo "DATABASE_URL=postgres://vops_owner:$password@127.0.0.1:$port/vops"
  ;;
stop)
  data=$(realpath -m "$dir/data")
  if [ -f "$data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR [KEYS]" >&2
  exit 2
  ;;
esac
