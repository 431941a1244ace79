#!/usr/bin/env bash
# Builds the front end into OUT/dist and writes OUT/web_resources.c, which
# embeds every built file (compressed) under the resource path /quibos/web.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$1
mkdir -p "$out"
cd "$here/web"
bash "$here/scripts/npm-install.sh"
QUIB_WEB_OUT="$out/dist" npx vite build --logLevel warn
npx tsc --noEmit

{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources><gresource prefix="/quibos/web">'
  (cd "$out/dist" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) | while read -r f; do
    echo "  <file compressed=\"true\">$f</file>"
  done
  echo '</gresource></gresources>'
} > "$out/web.gresource.xml"
glib-compile-resources --sourcedir="$out/dist" --generate-source --c-name quib_web \
  --target="$out/web_resources.c" "$out/web.gresource.xml"
