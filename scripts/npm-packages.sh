#!/usr/bin/env bash
# Installs the npm packages of a Node test folder exactly as its lock file pins them, when they
# are missing or were installed from another lock file. With the packages in place it touches
# no network, so offline runs work once the first install has.
set -euo pipefail
folder=${1:?usage: scripts/npm-packages.sh FOLDER}
cd "$folder"
stamp=node_modules/.installed-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
