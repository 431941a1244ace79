#!/usr/bin/env bash
# Fails when a source file includes a header across a layer wall. A quoted
# include is looked up as the compiler does (beside the including file first,
# then in the include roots) and must land in a layer its folder may see:
#
#   platform/json           json
#   platform/glib           glib
#   platform/posix          posix
#   platform/zip            zip
#   platform/webview        webview, glib, posix
#   platform/<other>        itself
#   core/src                core, json, glib, posix, zip
#   shell/src               every layer of the program
#   tests/support/common    itself, glib, posix
#   tests/support/core      core and what the core sees, support common
#   tests/support/webview   webview and what it sees, support common
#   tests/support/shell     every layer of the program, every support folder
#   tests/core              like tests/support/core
#   tests/platform/<name>   platform/<name> and what it sees, support common
#                           (and support webview for the web-view layer)
#   tests/shell, tests/e2e, tests/tools, bench, fuzz   anything
#
# The core, platform/json and their tests name no GTK or WebKit header either.
# Usage: check-layers.sh [SOURCE_ROOT]
set -euo pipefail
cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}"

# Where each layer's headers are found: "folder" or "folder:prefix", the
# prefix being the only first path part of an include that reaches it.
declare -A root=(
  [json]=platform:json
  [glib]=platform:glib
  [posix]=platform:posix
  [zip]=platform:zip
  [webview]=platform:webview
  [core]=core/src
  [shell]=shell/src
  [support_common]=tests/support/common
  [support_core]=tests/support/core
  [support_webview]=tests/support/webview
  [support_shell]=tests/support/shell
)
# What each layer may include, itself always.
declare -A sees=(
  [json]=""
  [glib]=""
  [posix]=""
  [zip]=""
  [webview]="glib posix"
  [core]="json glib posix zip"
  [shell]="core json glib posix zip webview"
  [support_common]="glib posix"
  [support_core]="support_common core json glib posix zip"
  [support_webview]="support_common webview glib posix"
  [support_shell]="support_common support_core support_webview shell core json glib posix zip webview"
)
# A platform folder the lists do not name yet sees only itself, and nothing
# sees it.
for folder in platform/*/; do
  sub=$(basename "$folder")
  if [[ -z ${root[$sub]+set} ]]; then
    root[$sub]=platform:$sub
    sees[$sub]=""
  fi
done
# The folder of each layer in the source tree.
declare -A home=()
for layer in "${!root[@]}"; do
  home[$layer]=${root[$layer]/://}
done
gui_headers='^(gtk|gdk|webkit2|JavaScriptCore|jsc|libsoup)/'

failures=0
complain() {
  echo "$1" >&2
  failures=$((failures + 1))
}

# The layer a source path belongs to ("" when it is in none).
layer_of() {
  local path=$1 name
  for name in "${!home[@]}"; do
    if [[ $path == "${home[$name]}"/* ]]; then
      echo "$name"
      return
    fi
  done
  echo ""
}

# The path without "." and ".." parts.
normalize() {
  local IFS=/ part
  local -a parts=() out=()
  read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      "" | .) ;;
      ..) ((${#out[@]})) && unset 'out[-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  echo "${out[*]}"
}

check_file() {
  local file=$1 allowed=$2 gui_forbidden=$3 name=$4
  local dir number line target resolved reached layer candidate folder prefix
  dir=$(dirname "$file")
  while IFS=: read -r number line; do
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      target=${BASH_REMATCH[1]}
      if [[ $gui_forbidden == yes && $target =~ $gui_headers ]]; then
        complain "$file:$number: includes <$target>: $name knows nothing of GTK or WebKit"
      fi
      continue
    fi
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ -f $dir/$target ]]; then
      # Beside the including file (or reached from it with "../").
      resolved=$(normalize "$dir/$target")
      layer=$(layer_of "$resolved")
      if [[ -z $layer ]]; then
        # Outside every layer: only a folder of the same kind, such as a test
        # program's own headers, may be reached.
        [[ $allowed == "*" || $resolved == "$dir"/* ]] && continue
        complain "$file:$number: includes \"$target\" ($resolved), outside what $name may see"
        continue
      fi
      reached=$layer
    else
      reached=""
      for layer in "${!root[@]}"; do
        folder=${root[$layer]%%:*}
        prefix=""
        [[ ${root[$layer]} == *:* ]] && prefix=${root[$layer]#*:}
        [[ -n $prefix && $target != "$prefix"/* ]] && continue
        candidate=$folder/$target
        [[ -f $candidate ]] || continue
        if [[ $allowed == "*" || " $allowed " == *" $layer "* ]]; then
          reached=""
          continue 2
        fi
        reached=$layer
      done
      if [[ -z $reached ]]; then
        complain "$file:$number: includes \"$target\", found under no include root $name may see"
        continue
      fi
    fi
    if [[ $allowed != "*" && " $allowed " != *" $reached "* ]]; then
      complain "$file:$number: includes \"$target\" of ${home[$reached]}, which $name may not see"
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
}

# What the files of a folder may see: "*" for anything, else layer names.
allowed_for() {
  local path=$1 layer sub
  case $path in
    tests/shell/* | tests/e2e/* | tests/tools/* | bench/* | fuzz/*)
      echo "*"
      return
      ;;
    tests/core/*)
      echo "core ${sees[core]} support_common support_core"
      return
      ;;
    tests/platform/*)
      sub=${path#tests/platform/}
      sub=${sub%%/*}
      if [[ -n ${sees[$sub]+set} ]]; then
        echo "$sub ${sees[$sub]} support_common$([[ $sub == webview ]] && echo " support_webview")"
      else
        echo "support_common"
      fi
      return
      ;;
  esac
  layer=$(layer_of "$path")
  if [[ -n $layer ]]; then
    echo "$layer ${sees[$layer]}"
  else
    echo ""
  fi
}

gui_forbidden_for() {
  case $1 in
    core/* | platform/json/* | platform/posix/* | tests/core/* | tests/platform/json/* | tests/platform/posix/* | tests/support/common/* | tests/support/core/*)
      echo yes
      ;;
    *) echo no ;;
  esac
}

# The C and C++ files of the tree: git's list in a checkout (untracked new
# files included), every file otherwise.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -co --exclude-standard -- core platform shell tests bench fuzz
  else
    find core platform shell tests bench fuzz -type f
  fi | grep -E '\.(c|cc|cpp|h|hpp|ipp)$' | while read -r f; do [[ -f $f ]] && echo "$f"; done
}

checked=0
while IFS= read -r file; do
  allowed=$(allowed_for "$file")
  case $file in
    platform/*) name=${file#platform/} name=platform/${name%%/*} ;;
    core/*) name=core/src ;;
    shell/*) name=shell/src ;;
    tests/platform/*) name=${file#tests/platform/} name=tests/platform/${name%%/*} ;;
    tests/support/*) name=${file#tests/support/} name=tests/support/${name%%/*} ;;
    tests/*) name=${file#tests/} name=tests/${name%%/*} ;;
    *) name=${file%%/*} ;;
  esac
  check_file "$file" "$allowed" "$(gui_forbidden_for "$file")" "$name"
  checked=$((checked + 1))
done < <(sources)

if ((checked == 0)); then
  echo "no source files found under $(pwd)" >&2
  exit 1
fi

if ((failures)); then
  echo "$failures include(s) cross a layer wall" >&2
  exit 1
fi
echo "$checked files stay inside their walls"
