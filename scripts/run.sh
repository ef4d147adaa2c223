#!/usr/bin/env bash
# Local run: a PostgreSQL cluster under the build folder, the platform's authentication
# stand-in on 127.0.0.1:$STANDIN_PORT (default 3800), the object-store stand-in on
# 127.0.0.1:$OBJECT_STORE_PORT (default 3900, objects kept under <build>/run/object-store), and
# `brevant-vops serve` on $PORT (default 4770) with a local configuration. Keys and tokens are
# generated once and kept under <build>/run. Ctrl-C drains the service and stops the rest.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
case "$build" in
  /*) build_dir=$build ;;
  *) build_dir=$root/$build ;;
esac
state=$build_dir/run
mkdir -p "$state"
chmod 700 "$state"

standin=""
object_store=""
front=""
cleanup() {
  if [ -n "$front" ]; then kill "$front" 2>/dev/null || true; wait "$front" 2>/dev/null || true; fi
  if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; fi
  if [ -n "$object_store" ]; then kill "$object_store" 2>/dev/null || true; wait "$object_store" 2>/dev/null || true; fi
  "$root/scripts/pg.sh" stop "$build_dir/pg-run"
}
trap cleanup EXIT

# A durable cluster: what members save survives a crash of the machine. Its login's password
# is generated once under $state/keys, like every other key.
eval "$(scripts/pg.sh start "$build_dir/pg-run" "$state/keys" | sed 's/^/export /')"

# Local secrets: an RSA identity key, a 96-byte cookie secret and a callback token.
umask 077
[ -s "$state/identity.pem" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$state/identity.pem" 2>/dev/null
[ -s "$state/cookie-secret" ] || openssl rand -hex 48 >"$state/cookie-secret"
[ -s "$state/callback-token" ] || openssl rand -hex 32 >"$state/callback-token"

# Every further key or token the service reads: generated once (BYTES random bytes, as hex)
# under $state/keys and exported. A new setting is one more line.
mkdir -p "$state/keys"
key() {  # NAME BYTES
  [ -s "$state/keys/$1" ] || openssl rand -hex "$2" >"$state/keys/$1"
  export "$1=$(cat "$state/keys/$1")"
}
key VOPS_ENDPOINT_KEY 32
key VOPS_INBOX_TOKEN_HEX 32
key COMMS_VOPS_SIGNING_KEY_HEX 32
# Seals secret values and signs the vops' store credentials.
key VOPS_SECRET_KEY 32
# Derives each organisation's supervisor bearer token.
key VOPS_SUPERVISOR_KEY 32
# The bearer token the object-store stand-in expects and the service sends.
key VOPS_FILE_TOKEN 32

# One local organisation with one owner, from the example, speaking the generated callback token;
# kept once written so its session token stays valid across runs.
app_domain=${VOPS_APP_DOMAIN:-vops.localhost}
if [ ! -s "$state/standin.json" ]; then
  python3 - "$state/callback-token" "$app_domain" "$(openssl rand -hex 24)" >"$state/standin.json" <<'PY'
import json, sys
config = json.load(open("platform/standin.example.json"))
config["callback_token"] = open(sys.argv[1]).read().strip()
config["app_domain"] = sys.argv[2]
config["orgs"][0]["members"][0]["sessions"] = [sys.argv[3]]
json.dump(config, sys.stdout, indent=2)
PY
fi
read -r org session org_slug < <(python3 -c 'import json,sys; o = json.load(open(sys.argv[1]))["orgs"][0]; print(o["id"], o["members"][0]["sessions"][0], o["slug"])' "$state/standin.json")

# The port a stand-in started in the background listens on, once its log says so; stops the
# run when the stand-in ends first.
listening() {  # WHAT PID LOG PORT SETTING
  for _ in $(seq 1 100); do
    grep -q '^listening' "$3" 2>/dev/null && break
    if ! kill -0 "$2" 2>/dev/null; then
      echo "The $1 did not start (is port $4 taken? $5 chooses another):" >&2
      cat "$3" >&2
      exit 1
    fi
    sleep 0.1
  done
  sed -n 's/^listening //p' "$3"
}

# The stand-in runs in the background, where a non-interactive shell leaves Ctrl-C to the
# service; the exit trap stops it.
# STANDIN_PORT=0 lets the system choose. STANDIN_CONTROLS=1 opens its test routes
# (/__standin/calls, scripts, sign-on tokens) for local experiments; they show the members'
# session tokens and the callback token to anyone who can reach the port, so they stay closed
# by default.
standin_port=${STANDIN_PORT:-3800}
standin_flags=()
[ "${STANDIN_CONTROLS:-0}" = 1 ] && standin_flags+=(--test-controls)
python3 platform/auth_standin.py --port "$standin_port" --state "$state/platform" --config "$state/standin.json" "${standin_flags[@]}" >"$state/standin.log" 2>&1 &
standin=$!
standin_port=$(listening "platform stand-in" "$standin" "$state/standin.log" "$standin_port" STANDIN_PORT) || exit 1

export AUTH_VALIDATE_URL=http://127.0.0.1:$standin_port

# The object store: its token travels in the environment, never on a command line.
object_store_port=${OBJECT_STORE_PORT:-3900}
OBJECT_STORE_TOKEN=$VOPS_FILE_TOKEN python3 platform/object_store.py --port "$object_store_port" --root "$state/object-store" >"$state/object-store.log" 2>&1 &
object_store=$!
object_store_port=$(listening "object-store stand-in" "$object_store" "$state/object-store.log" "$object_store_port" OBJECT_STORE_PORT) || exit 1
export VOPS_FILE_URL=http://127.0.0.1:$object_store_port
export VOPS_FILE_BUCKET=${VOPS_FILE_BUCKET:-vops}
export AUTH_CALLBACK_TOKEN=$(cat "$state/callback-token")
export COOKIE_SECRET=$(cat "$state/cookie-secret")
export VOPS_IDENTITY_PRIV_KEY_PATH=$state/identity.pem
export VOPS_RECOVERY_DAYS=${VOPS_RECOVERY_DAYS:-30}
export VOPS_CONTROL_HOST=${VOPS_CONTROL_HOST:-localhost}
export VOPS_APP_DOMAIN=$app_domain
export VOPS_AUTH_DOMAIN=${VOPS_AUTH_DOMAIN:-org.localhost}
port=${PORT:-4770}
export PORT=$port
# Must be HTTPS; locally the vops' fetch shim sends calls to it over loopback HTTP instead.
export VOPS_PUBLIC_URL=${VOPS_PUBLIC_URL:-https://$VOPS_CONTROL_HOST:$port}

# The supervisor-backed runtime, locally. The driver (platform/runtime/ops/provision-org.py)
# starts one supervisor per organisation (build/platform/supervisor/vops-supervisor) that runs
# vop code in Deno; supervisors outlive the service and are reused by the next `make run` while
# they were started with this run's settings. Before the service starts, each recorded one is
# brought in line on its recorded port (the address the service keeps): started again when it
# no longer runs (after a reboot), replaced when it runs with other settings (another PORT, a
# new build), left alone otherwise.
export VOPS_RUNTIME=${VOPS_RUNTIME:-process}
export VOPS_RUNTIME_ASSETS=$root/platform/runtime
export VOPS_RUNTIME_BINARIES=$root/platform/runtime/node_modules/@deno/linux-x64-glibc/deno
export VOPS_RUNTIME_IMAGE=$build_dir/platform/supervisor/vops-supervisor
export VOPS_RUNTIME_STORAGE=$state/runtime
export VOPS_CONTAINER_PREFIX=${VOPS_CONTAINER_PREFIX:-vops-org-}
export VOPS_IMPORT_HOST=${VOPS_IMPORT_HOST:-localhost:$port}
export VOPS_RUNTIME_SERVICE_URL=${VOPS_RUNTIME_SERVICE_URL:-http://localhost:$port}
export VOPS_LIMIT_LOG_LINES_PER_RUN=${VOPS_LIMIT_LOG_LINES_PER_RUN:-1000}
export VOPS_LOG_RING_LINES=${VOPS_LOG_RING_LINES:-10000}
# Vop code must not reach PostgreSQL; the driver adds the stand-ins' ports itself (from
# AUTH_VALIDATE_URL and VOPS_FILE_URL) and the supervisor its own.
export VOPS_RUNTIME_PRIVATE_PORTS=$BREVANT_PG_PORT
mkdir -p "$VOPS_RUNTIME_STORAGE"
python3 "$VOPS_RUNTIME_ASSETS/ops/provision-org.py" --revive "$VOPS_RUNTIME_STORAGE" || true

# The local HTTPS front (platform/tls_front.mjs, a self-signed certificate kept under $state/tls):
# a browser sends the HTTPS Origin that cookie-authenticated workspace changes need only over
# HTTPS. TLS_PORT=0 lets the system choose.
tls_port=${TLS_PORT:-4771}
node platform/tls_front.mjs --port "$tls_port" --service-port "$port" --platform-port "$standin_port" --dir "$state/tls" >"$state/tls-front.log" 2>&1 &
front=$!
tls_port=$(listening "HTTPS front" "$front" "$state/tls-front.log" "$tls_port" TLS_PORT) || exit 1

# The database's address as printed: its password stays in its file.
database_shown=${DATABASE_URL/:$(cat "$state/keys/PG_VOPS_OWNER_PASSWORD")@/:…@}
cat <<INFO
brevant-vops on 127.0.0.1:$port
  control API         http://$VOPS_CONTROL_HOST:$port/health
  identity key set    http://$VOPS_CONTROL_HOST:$port/.well-known/jwks.json
  organisation hosts  http://<org>.$VOPS_AUTH_DOMAIN:$port/
  workspace           https://$org_slug.$VOPS_AUTH_DOMAIN:$tls_port/ui/vops (README: "The workspace in a browser")
  vop addresses       http://<vop>.<org>.$VOPS_APP_DOMAIN:$port/
  platform stand-in   $AUTH_VALIDATE_URL ($state/standin.json)
  object store        $VOPS_FILE_URL (bucket $VOPS_FILE_BUCKET, objects under $state/object-store)
  vop runtime         supervisors under $VOPS_RUNTIME_STORAGE
  organisation        $org
  member session      x-session-token: $session
  database            $database_shown (password in $state/keys/PG_VOPS_OWNER_PASSWORD)
A colleague token (valid for 60 seconds; send it with x-brevant-client: comms):
  COMMS_VOPS_SIGNING_KEY_HEX=\$(cat $state/keys/COMMS_VOPS_SIGNING_KEY_HEX) python3 platform/mint_token.py colleague --org $org
Mail a vop the way the platform's e-mail worker delivers (after attaching an inbox trigger):
  python3 platform/mail_post.py --url http://127.0.0.1:$port --host $VOPS_CONTROL_HOST --token-file $state/keys/VOPS_INBOX_TOKEN_HEX --to <vop>@<org slug>.brevant.email --text hello
Ctrl-C stops the service, the stand-ins and PostgreSQL.
INFO
status=0
"$build_dir/brevant-vops" serve || status=$?
exit $status
