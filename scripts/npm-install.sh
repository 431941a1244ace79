#!/usr/bin/env bash
# Installs the front end's npm packages from web/package-lock.json when they
# are missing or were installed from another version of the lock.
set -euo pipefail
web=$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)
stamp="$web/node_modules/.quibos-lock"
if [[ -f "$web/package-lock.json" ]] && ! cmp -s "$web/package-lock.json" "$stamp"; then
  (cd "$web" && npm ci --no-audit --no-fund)
  cp "$web/package-lock.json" "$stamp"
fi
