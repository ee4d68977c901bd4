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
#   scripts/release.sh [--reproducible] [OUTDIR]      (default: dist/)
# JOBS sets the builds' parallelism (default: every processor).
# Installs what it needs (Debian packages, those of the package tests
# included); builds in build-pkg-amd64/ and build-pkg-arm64/. Fails when a
# package holds a program it should not, a program without its manual page,
# a file that holds a path of the build, or lintian reports an error.
#
# The packages are reproducible: their dates are the commit's
# (SOURCE_DATE_EPOCH, unless it is set already), and no path of the tree
# goes into them. --reproducible checks it: the commit is built again in a
# clone elsewhere, and every package must come out byte for byte the same
# (the tree must be committed). --packages-only builds the packages and
# checks nothing (the second build of --reproducible).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
reproducible=no
checks=yes
while [ $# -gt 0 ]; do
    case $1 in
    --reproducible) reproducible=yes ;;
    --packages-only) checks=no ;;
    -*)
        echo "usage: scripts/release.sh [--reproducible] [OUTDIR]" >&2
        exit 2
        ;;
    *) break ;;
    esac
    shift
done
out=${1:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ "$reproducible" = yes ] && [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release: --reproducible builds the commit again: commit the changes first" >&2
    exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)
fi
export SOURCE_DATE_EPOCH

source scripts/packages.sh
bash scripts/deps.sh "${BUILD_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" \
    g++-aarch64-linux-gnu libbcm2835-dev:arm64 libc6:arm64 libstdc++6:arm64 \
    zlib1g-dev:arm64 liblzma-dev:arm64 libzstd-dev:arm64

# Debian's hardening flags for the machine the package is for, with the
# tree's path mapped to "." in debug information and __FILE__.
flags() {
    local arch=$1 what=$2
    DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$what"
    if [ "$what" = CXXFLAGS ]; then
        echo "-ffile-prefix-map=$root=."
    fi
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
    CXXFLAGS="$(flags "$arch" CPPFLAGS) $(flags "$arch" CXXFLAGS | tr '\n' ' ')" \
        LDFLAGS="$(flags "$arch" LDFLAGS)" \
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
        [ "$checks" = yes ] || continue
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
        check_paths "$deb"
    done
}

# No packaged file may hold a path of the build: of the tree, or of a build
# directory in it (compressed files are read uncompressed).
check_paths() {
    local deb=$1 dir file
    dir=$(mktemp -d /tmp/k2780-release-files.XXXXXX)
    dpkg-deb -x "$deb" "$dir"
    while IFS= read -r -d '' file; do
        if { case $file in *.gz) zcat "$file" ;; *) cat "$file" ;; esac } |
            grep -aqF -e "$root" -e build-pkg-; then
            fail "$(basename "$deb"): ${file#"$dir"} holds a path of the build: $(
                { case $file in *.gz) zcat "$file" ;; *) cat "$file" ;; esac } |
                    strings -a | grep -F -e "$root" -e build-pkg- | head -1)"
        fi
    done < <(find "$dir" -type f -print0)
    rm -rf "$dir"
}

# The commit built again in a clone in another directory (in the
# background, while the package tests run), and every package compared with
# the first build's, byte for byte.
second=
second_build() {
    git clone --quiet --shared --no-checkout "$root" "$second/k2780" &&
        git -C "$second/k2780" checkout --quiet --detach "$(git rev-parse HEAD)" &&
        bash "$second/k2780/scripts/release.sh" --packages-only "$second/dist"
}
check_reproducible() {
    local deb other
    echo "== the commit again, in $second/k2780"
    if ! wait "$1"; then
        cat "$second/release.log" >&2
        fail "the second build failed"
        return
    fi
    for deb in "$out"/k2780-*.deb; do
        other=$second/dist/$(basename "$deb")
        if [ ! -f "$other" ]; then
            fail "$(basename "$deb") not made by the second build"
        elif ! cmp -s "$deb" "$other"; then
            fail "$(basename "$deb") differs when built in another directory"
            diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$other") >&2 || true
            mkdir -p "$second/a" "$second/b"
            dpkg-deb -R "$deb" "$second/a/$(basename "$deb")"
            dpkg-deb -R "$other" "$second/b/$(basename "$deb")"
            diff -rq "$second/a" "$second/b" >&2 || true
        fi
    done
    [ "$(ls "$second/dist")" = "$(cd "$out" && ls k2780-*.deb)" ] ||
        fail "the second build made other packages: $(ls "$second/dist" | tr '\n' ' ')"
    rm -rf "$second"
    echo "release: every package the same when built again elsewhere"
}

rm -f "$out"/k2780-*.deb
start=$SECONDS
release amd64
release arm64
echo "release: packages built in $((SECONDS - start)) s" >&2
[ "$checks" = yes ] || exit $status

if [ "$reproducible" = yes ]; then
    second=$(mktemp -d /tmp/k2780-release-second.XXXXXX)
    second_build >"$second/release.log" 2>&1 &
    second_pid=$!
fi

# Tests on the packages just made: the arm64 programs as installed, and
# k2780-sim-link as installed, away from the build tree.
bash "$root/vpi/test-package.sh" "$out"/k2780-linktest_*_arm64.deb ||
    fail "the arm64 package's programs on the virtual Pi"
bash "$root/simlink/test-package.sh" "$out" || fail "k2780-sim-link as installed"
bash "$root/linktool/test-package.sh" "$out"/k2780-linktest_*_arm64.deb ||
    fail "the arm64 package's programs in a k2780-link run"

echo "release: package tests done at $((SECONDS - start)) s" >&2
if [ "$reproducible" = yes ]; then
    check_reproducible "$second_pid"
    echo "release: reproducibility checked at $((SECONDS - start)) s" >&2
fi

[ $status -eq 0 ] && echo "release: packages in $out"
exit $status
