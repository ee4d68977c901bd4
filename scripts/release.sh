#!/bin/bash
# A release in one step: every Debian package, built afresh and checked with
# lintian, into OUTDIR:
#   arm64 (the Raspberry Pi, cross built with cmake/aarch64-linux-gnu.cmake):
#     k2780-linktest_<version>_arm64.deb  k2780-rx, k2780-tx
#     k2780-logstat_<version>_arm64.deb   the log tool
#     k2780-link_<version>_arm64.deb      the link test on two Pis over ssh
#   amd64 (the PC):
#     k2780-logstat_<version>_amd64.deb
#     k2780-link_<version>_amd64.deb
#     k2780-sim_<version>_amd64.deb       k2780-sim-link, k2780-rx-sim, k2780-tx-sim
#     k2780-virtual-pi_<version>_amd64.deb, once vpi/ exists
#   scripts/release.sh [OUTDIR]      (default: dist/)
# JOBS sets the builds' parallelism (default: every processor).
# Installs what it needs (Debian packages, those of the package tests
# included); builds in build-pkg-amd64/ and build-pkg-arm64/. Fails when a package holds a program it should not, a
# program without its manual page, or lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)

source scripts/packages.sh
bash scripts/deps.sh "${BUILD_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" \
    g++-aarch64-linux-gnu libbcm2835-dev:arm64 libc6:arm64 libstdc++6:arm64 \
    zlib1g-dev:arm64 liblzma-dev:arm64 libzstd-dev:arm64

# Debian's hardening flags for the machine the package is for.
flags() {
    local arch=$1 what=$2
    DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$what"
}

# The packages each architecture must give, and the programs each installs
# in /usr/bin. The real-hardware programs are for the Pi alone.
declare -A want_bins=(
    [k2780-linktest]="k2780-rx k2780-tx"
    [k2780-logstat]="k2780-logstat"
    [k2780-link]="k2780-link"
    [k2780-sim]="k2780-rx-sim k2780-sim-link k2780-tx-sim"
    [k2780-virtual-pi]="k2780-virtual-pi"
)
declare -A want_packages=(
    [arm64]="k2780-link k2780-linktest k2780-logstat"
    [amd64]="k2780-link k2780-logstat k2780-sim"
)

status=0
fail() {
    echo "release: $*" >&2
    status=1
}

# Builds and checks the packages of one architecture, copies them to $out.
release() {
    local arch=$1 build=$root/build-pkg-$1
    local config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DK2780_BUILD_TESTS=OFF)
    if [ "$arch" = arm64 ]; then
        config+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DK2780_BUILD_SIM=OFF)
    fi
    rm -rf "$build"
    CXXFLAGS="$(flags "$arch" CPPFLAGS) $(flags "$arch" CXXFLAGS)" LDFLAGS="$(flags "$arch" LDFLAGS)" \
        cmake -S "$root" -B "$build" "${config[@]}" >/dev/null
    cmake --build "$build" -j"${JOBS:-$(nproc)}" >/dev/null
    # dpkg-shlibdeps looks the libraries up for the package's architecture.
    (cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB >cpack.log 2>&1) || {
        cat "$build/cpack.log" >&2
        fail "cpack failed for $arch"
        return
    }

    local want=${want_packages[$arch]}
    local targets
    targets=$(cmake --build "$build" --target help)
    if [ "$arch" = amd64 ] && grep -qw k2780-virtual-pi <<<"$targets"; then
        want="$want k2780-virtual-pi"
    fi
    local got
    got=$(cd "$build" && ls ./*_"$arch".deb | sed 's|^\./||; s|_.*||' | sort | tr '\n' ' ')
    if [ "$got" != "$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')" ]; then
        fail "$arch: packages made: $got; wanted: $want"
    fi

    local deb name bins pages exe lint report
    for deb in "$build"/*_"$arch".deb; do
        cp "$deb" "$out/"
        deb=$out/$(basename "$deb")
        name=$(dpkg-deb -f "$deb" Package)
        echo "== $(basename "$deb")"
        dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Suggests
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
        bins=$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/bin\/./ {sub(/.*\//, "", $6); print $6}' |
            sort | tr '\n' ' ')
        if [ "$bins" != "${want_bins[$name]:-} " ]; then
            fail "$(basename "$deb") installs in /usr/bin: $bins; wanted: ${want_bins[$name]:-nothing}"
        fi
        pages=$(dpkg-deb -c "$deb" | awk '{print $6}')
        for exe in $bins; do
            grep -qx "./usr/share/man/man1/$exe.1.gz" <<<"$pages" ||
                fail "$(basename "$deb"): no manual page for $exe"
        done
        # Errors fail the release; warnings and information are shown.
        set +e
        report=$(lintian --fail-on error --display-info "$deb" 2>&1)
        lint=$?
        set -e
        printf '%s\n' "$report" | grep -v 'running with root privileges' || true
        [ $lint -eq 0 ] || fail "lintian reports errors on $(basename "$deb")"
    done
}

rm -f "$out"/k2780-*.deb
release amd64
release arm64

# Tests on the packages just made: the arm64 programs as installed, and
# k2780-sim-link as installed, away from the build tree.
bash "$root/vpi/test-package.sh" "$out"/k2780-linktest_*_arm64.deb ||
    fail "the arm64 package's programs on the virtual Pi"
bash "$root/simlink/test-package.sh" "$out" || fail "k2780-sim-link as installed"
bash "$root/linktool/test-package.sh" "$out"/k2780-linktest_*_arm64.deb ||
    fail "the arm64 package's programs in a k2780-link run"

[ $status -eq 0 ] && echo "release: packages in $out"
exit $status
