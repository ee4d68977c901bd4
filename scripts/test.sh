#!/bin/bash
# Every test: installs what is missing, builds with warnings as errors and
# runs the whole suite with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}"

jobs=$(nproc)
cmake -S "$root" -B "$root/build-test" -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$root/build-test" -j"$jobs"
ctest --test-dir "$root/build-test" --output-on-failure -j"$jobs"
