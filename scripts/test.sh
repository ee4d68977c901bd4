#!/bin/bash
# Every test, on a fresh Debian machine as on a developer's: installs what is
# missing (one apt-get update, one install), then
#   1. builds with warnings as errors and runs the whole suite with CTest;
#   2. builds the suite for the Pi (aarch64) and runs it under qemu-user;
#   3. runs the suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. fuzzes the scenario and log parsers briefly (K2780_FUZZ_SECONDS, 10 s each).
# Stops at the first stage that fails. JOBS sets the parallelism of the builds
# and of the test runs (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}" "${AARCH64_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

jobs=${JOBS:-$(nproc)}
stage() { printf '\n=== %s\n' "$*"; }

stage "native build and tests"
cmake -S "$root" -B "$root/build-test" -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$root/build-test" -j"$jobs"
ctest --test-dir "$root/build-test" --output-on-failure -j"$jobs"

stage "aarch64 build and tests under qemu-user"
bash "$root/scripts/test-aarch64.sh"

stage "sanitizers"
bash "$root/scripts/sanitizers.sh"

stage "fuzzing"
bash "$root/scripts/fuzz.sh" "${K2780_FUZZ_SECONDS:-10}"
