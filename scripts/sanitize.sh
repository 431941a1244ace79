#!/usr/bin/env bash
# Builds the unit-test programs with sanitizers in a build folder of their own
# and runs them through CTest.
#
#   scripts/sanitize.sh [address]  AddressSanitizer + UndefinedBehaviorSanitizer
#                                  in build-asan/, every unit test (CI runs it)
#   scripts/sanitize.sh thread     ThreadSanitizer in build-tsan/, the suites of
#                                  the threaded modules only
#
# Left out of both: the front-end checks (Web.*: Node, not our C++), the
# layer and format checks (scripts, not programs) and the end-to-end tests
# (their program is built apart and driven through WebKitWebDriver). The
# shell's tests still run the sanitized `quibos` and test tools as children.
# SANITIZE_BUILD_DIR sets another build folder; extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mode=address
if [[ $# -gt 0 && $1 != -* ]]; then
  mode=$1
  shift
fi

# The unit tests of the modules with threads of their own: the task pools,
# the HTTP client and the Claude client over it, the database, the drive
# watch, the channels (the dispatcher's, the page bridge's), the reaper of
# started children and the questions a chat turn waits on.
thread_suites='^(TaskRuntime|Guarded|CancelWatch|HttpClient|ClaudeClient|Db|DriveWatch|Dispatcher|WebviewBridge|ChildReaper|ToolRequests|ToolExecution)\.'
not_unit_tests='^(Web|Layers|Format)\.|_NOT_BUILT$'

case $mode in
  address)
    build=${SANITIZE_BUILD_DIR:-build-asan}
    sanitizers=address,undefined
    # GLib, GTK and fontconfig keep their type tables and caches until exit
    # on purpose; leaks from our code are still reported.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    select=(-E "$not_unit_tests")
    ;;
  thread)
    build=${SANITIZE_BUILD_DIR:-build-tsan}
    sanitizers=thread
    export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
    select=(-R "$thread_suites")
    ;;
  *)
    echo "usage: $0 [address|thread] [ctest arguments...]" >&2
    exit 2
    ;;
esac

jobs=${JOBS:-$(nproc)}
# -O1: the sanitizers' usual level, quicker to build than the plain -O2;
# -g1: line tables, all a report's stack needs, at a fraction of -g's cost.
cmake -S . -B "$build" -DQUIB_WERROR=ON -DQUIB_SANITIZE="$sanitizers" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs" --target quib_core_tests quib_platform_tests quib_shell_tests
cd "$build"
ctest --output-on-failure -j "$jobs" "${select[@]}" "$@"
