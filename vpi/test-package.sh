#!/bin/bash
# The programs of an arm64 package, as it holds them (stripped), on the
# virtual Pi: the comparisons with the simulation and the unprivileged run of
# vpi_run_tests, with k2780-rx and k2780-tx taken from the package.
#   vpi/test-package.sh DIST/k2780-linktest_<version>_arm64.deb
# Builds what it needs natively in build-vpi-package/ (the launcher, the
# aarch64 library, the -sim programs and the tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=${K2780_VPI_PACKAGE_BUILD:-$root/build-vpi-package}

source "$root/scripts/packages.sh"
# The aarch64 library of the virtual Pi, and the package's programs under qemu-user.
"$root/scripts/deps.sh" "${BUILD_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" \
    g++-aarch64-linux-gnu libc6:arm64 libstdc++6:arm64

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target vpi_run_tests >/dev/null
if [ ! -f "$build/vpi/libk2780-vpi-aarch64.so" ]; then
    echo "test-package: no aarch64 library of the virtual Pi (g++-aarch64-linux-gnu?)" >&2
    exit 1
fi
unpacked=$(mktemp -d /tmp/k2780-vpi-package.XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for exe in k2780-rx k2780-tx; do
    machine=$(aarch64-linux-gnu-readelf -h "$unpacked/usr/bin/$exe" | sed -n 's/^ *Machine: *//p')
    if [ "$machine" != "AArch64" ]; then
        echo "test-package: $exe of $(basename "$deb") is built for '$machine'" >&2
        exit 1
    fi
done
echo "== $(basename "$deb") on the virtual Pi"
K2780_VPI_RX_PROGRAM=$unpacked/usr/bin/k2780-rx K2780_VPI_TX_PROGRAM=$unpacked/usr/bin/k2780-tx \
    "$build/vpi/tests/vpi_run_tests" \
    --gtest_filter='VirtualPiAgainstSimulation.*:VirtualPi.Unprivileged*' --gtest_brief=1
