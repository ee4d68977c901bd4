#!/bin/bash
# The programs of an arm64 package, as it holds them, in a whole k2780-link
# run: the healthy run of linktool_ssh_tests (real OpenSSH servers on the
# loopback address) with k2780-rx and k2780-tx taken from the package, on
# virtual Pis under qemu-user.
#   linktool/test-package.sh DIST/k2780-linktest_<version>_arm64.deb
# Builds what it needs natively, in the build of vpi/test-package.sh
# (build-vpi-package/), which runs before it in a release.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=${K2780_VPI_PACKAGE_BUILD:-$root/build-vpi-package}

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target linktool_ssh_tests >/dev/null
if [ ! -f "$build/vpi/libk2780-vpi-aarch64.so" ]; then
    echo "test-package: no aarch64 library of the virtual Pi (g++-aarch64-linux-gnu?)" >&2
    exit 1
fi
unpacked=$(mktemp -d /tmp/k2780-link-package.XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
chmod 755 "$unpacked"
echo "== $(basename "$deb") in a k2780-link run"
K2780_LINK_RX_PROGRAM=$unpacked/usr/bin/k2780-rx K2780_LINK_TX_PROGRAM=$unpacked/usr/bin/k2780-tx \
    "$build/linktool/tests/linktool_ssh_tests" \
    --gtest_filter='LinkTest.AHealthyRun*' --gtest_brief=1
