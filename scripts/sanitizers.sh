#!/bin/bash
# The whole tree, tests included, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, then every test run under them.
# Any report fails the run: -fno-sanitize-recover=all makes UBSan fatal, and
# ASan always is.
#
#   scripts/sanitizers.sh            # gcc (or $CXX)
#   CXX=clang++ scripts/sanitizers.sh
#   K2780_ASAN_BUILD=/tmp/asan scripts/sanitizers.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${K2780_ASAN_BUILD:-$root/build-asan}
jobs=${JOBS:-$(nproc)}
source "$root/scripts/packages.sh"
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}"

san="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$san -fno-omit-frame-pointer -O1" \
    -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build "$build" -j"$jobs"

# detect_leaks: the simulated runs end with _exit, which skips the leak check;
# processes that return from main (the start-up failures, the test binaries,
# the death tests' children) are checked. A death-test child that dies as
# intended exits through _exit or a signal, so it reports no leak either.
# The real-library run drops to user 65534 (nobody), where the leak checker
# still works: it only needs the process's own threads.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
