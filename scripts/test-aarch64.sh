#!/bin/bash
# The whole test suite built for the Raspberry Pi (aarch64) with
# cmake/aarch64-linux-gnu.cmake and run on this PC under qemu-user by ctest.
# Installs what it needs (Debian packages), builds in build-aarch64/.
#   scripts/test-aarch64.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh \
    cmake make g++-aarch64-linux-gnu qemu-user-static util-linux \
    libbcm2835-dev:arm64 libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 googletest \
    nlohmann-json3-dev

build=build-aarch64
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-Werror \
    -DK2780_BUILD_SIM=ON -DK2780_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"

# What runs under qemu must really be the Pi's code.
for exe in k2780-rx k2780-tx k2780-rx-sim k2780-tx-sim; do
    machine=$(aarch64-linux-gnu-readelf -h "$build/$exe" | sed -n 's/^ *Machine: *//p')
    if [ "$machine" != "AArch64" ]; then
        echo "test-aarch64: $build/$exe is built for '$machine', not AArch64" >&2
        exit 1
    fi
done
if [ ! -x "$build/k2780-emulator" ]; then
    echo "test-aarch64: no emulator wrapper in $build: is qemu-user-static installed?" >&2
    exit 1
fi

ctest --test-dir "$build" --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300 "$@"
