#!/bin/bash
# A release in one step: the Debian packages k2780-linktest_<version>_amd64.deb
# (this PC) and k2780-linktest_<version>_arm64.deb (the Raspberry Pi, cross
# built with cmake/aarch64-linux-gnu.cmake), checked with lintian.
#   scripts/release.sh [OUTDIR]      (default: dist/)
# Installs what it needs (Debian packages); builds in build-pkg-amd64/ and
# build-pkg-arm64/, afresh every time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash scripts/deps.sh \
    cmake make g++ g++-aarch64-linux-gnu dpkg-dev lintian gzip \
    libbcm2835-dev libbcm2835-dev:arm64 libc6:arm64 libstdc++6:arm64 nlohmann-json3-dev

# Debian's hardening flags for the machine the package is for.
flags() {
    local arch=$1 what=$2
    DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$what"
}

status=0
for arch in amd64 arm64; do
    build=$root/build-pkg-$arch
    rm -rf "$build"
    toolchain=()
    if [ "$arch" = arm64 ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
    fi
    CXXFLAGS="$(flags $arch CPPFLAGS) $(flags $arch CXXFLAGS)" LDFLAGS="$(flags $arch LDFLAGS)" \
        cmake -S "$root" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DK2780_BUILD_SIM=OFF -DK2780_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" >/dev/null
    # dpkg-shlibdeps looks the libraries up for the package's architecture.
    (cd "$build" && DEB_HOST_ARCH=$arch cpack -G DEB >/dev/null)
    deb=$(ls "$build"/k2780-linktest_*_"$arch".deb)
    cp "$deb" "$out/"
    deb=$out/$(basename "$deb")

    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Architecture Depends
    bins=$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/bin\/./ {print $6}' | sort | tr '\n' ' ')
    if [ "$bins" != "./usr/bin/k2780-rx ./usr/bin/k2780-tx " ]; then
        echo "release: $deb installs in /usr/bin: $bins" >&2
        status=1
    fi
    if [ "$(dpkg-deb -f "$deb" Architecture)" != "$arch" ]; then
        echo "release: $deb is not for $arch" >&2
        status=1
    fi
    # Errors fail the release; warnings and information are shown.
    set +e
    report=$(lintian --fail-on error --display-info "$deb" 2>&1)
    lint=$?
    set -e
    printf '%s\n' "$report" | grep -v 'running with root privileges' || true
    if [ $lint -ne 0 ]; then
        echo "release: lintian reports errors on $(basename "$deb")" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "release: packages in $out"
exit $status
