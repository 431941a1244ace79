#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in a build folder of their own, then runs
# each one for FUZZ_SECONDS seconds (default 60). A crash, a hang or a failed
# check ends the run with a non-zero status and leaves the input that caused
# it in the build folder.
#
# clang 16 is used: the core's error type is std::expected from libstdc++ 12,
# which needs conditionally trivial special members (first in clang 16). That
# header only looks at __cpp_concepts, which clang 16 still reports as
# 201907, so the build states the level it supports.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}
cc=${FUZZ_CC:-clang-16}

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
cxxflags="-O1 -g $sanitizers -fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_TESTS=OFF -DQUIB_FUZZ=ON \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null

status=0
for source in fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  cmake --build "$build" --target "$target" -j "$(nproc)"

  # A few calls the pages make, as starting points.
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  if [[ $target == dispatcher_fuzz ]]; then
    printf '\x00logs_tail\n{"lines":-5}' >"$corpus/logs_tail_negative"
    printf '\x01settings_set\n{"key":"a","value":{"b":[1,2.5,null]}}' >"$corpus/settings_set"
    printf '\x02chat_send\n{"conversationId":"c","text":"hi","attachmentIds":[],"overrides":["m",null],"onEvent":{"$channel":1}}' \
      >"$corpus/chat_send"
    printf '\x06terminal_spawn\n{"cols":80,"rows":24,"onEvent":{"$channel":2}}' >"$corpus/terminal_spawn_bytes"
    printf '\x0a\x2a{"decision":"allow","requestId":"r"}' >"$corpus/by_index"
    # The built-in commands on the real session.
    printf '\x03settings_set\n{"key":"theme","value":{"accent":"#fff","sizes":[1,2]}}' >"$corpus/real_settings_set"
    printf '\x03notification_add\n{"title":"t","body":"b","level":"info","source":"s"}' \
      >"$corpus/real_notification_add"
    printf '\x03logs_tail\n{"lines":20}' >"$corpus/real_logs_tail"
    printf '\x0b\x05{"limit":3}' >"$corpus/real_by_index"
  fi

  if [[ $target == zip_reader_fuzz ]]; then
    # Small archives of each kind the reader knows, as starting points.
    python3 - "$corpus" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + '/stored_deflated.zip', 'w') as z:
    z.writestr('manifest.json', '{}')
    z.writestr('a/b.txt', 'hello ' * 20, compress_type=zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(sys.argv[1] + '/zip64.zip', 'w') as z:
    with z.open('big', 'w', force_zip64=True) as f:
        f.write(b'data')
PY
  fi

  echo "== $target for ${seconds}s"
  (cd "$build" && "./$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 "corpus/$target") || status=$?
done
exit "$status"
