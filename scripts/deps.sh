#!/usr/bin/env bash
# Installs what the build, the tests and `make run` need, through apt, when it is missing.
# Idempotent, and quick when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libboost1.81-dev libboost-url1.81-dev
  libpq-dev postgresql-15 postgresql-client-15
  nlohmann-json3-dev libssl-dev openssl libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev googletest libhowardhinnant-date-dev
  python3
  # The browser the workspace's browser suite drives (through playwright-core, tests/browser).
  chromium
)

# The system user vop code runs as when the supervisor runs as root (it refuses to start
# without it): no login, no home, no group but its own.
vop_user=brevant-vop
if ! id -u "$vop_user" >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$vop_user"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$vop_user"
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node runs the tests of the standard module for vop code. Any node and npm on the PATH will do
# (some builds of nodejs bring npm along); only what is missing comes from Debian.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# The Debian package would start a cluster of its own on port 5432; we only want the binaries.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
