#!/bin/bash
# k2780-sim-link as the amd64 packages install it: the packages extracted
# together, away from the tree. The programs hold no path of the tree they
# were built in; k2780-sim-link finds its companions beside it and runs a
# link; with --virtual-pi and no programs it says which to give, and with the
# arm64 package's programs it runs them on two virtual Pis.
#   simlink/test-package.sh DIST     (DIST: the packages of scripts/release.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "$1" && pwd)
unpacked=$(mktemp -d /tmp/k2780-sim-package.XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
fail() {
    echo "test-package: $*" >&2
    exit 1
}
one() { # the one package of a name, or nothing
    compgen -G "$dist/$1_*_$2.deb" | head -1 || true
}

for name in k2780-sim k2780-logstat k2780-virtual-pi; do
    deb=$(one $name amd64)
    if [ -n "$deb" ]; then
        dpkg-deb -x "$deb" "$unpacked"
    elif [ $name != k2780-virtual-pi ]; then
        fail "no $name package in $dist"
    fi
done
link=$unpacked/usr/bin/k2780-sim-link
echo "== k2780-sim-link as installed"

for exe in "$unpacked"/usr/bin/*; do
    if strings "$exe" | grep -F -e "$root" -e build-pkg-; then
        fail "$(basename "$exe") holds a path of the build tree"
    fi
done
version=$(sed -n 's/^project(k2780-linktest VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$("$link" --version)" = "k2780-sim-link $version" ] || fail "--version: $("$link" --version)"

"$link" --packets 50 >"$unpacked/summary" 2>"$unpacked/err" ||
    fail "a link of 50 packets: $(cat "$unpacked/err")"
grep -q "sent" "$unpacked/summary" || fail "no summary of the pair: $(cat "$unpacked/summary")"

if [ ! -x "$unpacked/usr/bin/k2780-virtual-pi" ]; then
    echo "test-package: no k2780-virtual-pi package, --virtual-pi not tried"
    exit 0
fi
vpi=$unpacked/usr/bin/k2780-virtual-pi
[ "$("$vpi" --version)" = "k2780-virtual-pi $version" ] || fail "k2780-virtual-pi --version: $("$vpi" --version)"
status=0
"$link" --virtual-pi --packets 10 >/dev/null 2>"$unpacked/err" || status=$?
[ $status -eq 2 ] && grep -q -- "give --rx-program and --tx-program" "$unpacked/err" &&
    grep -q "dpkg-deb -x" "$unpacked/err" ||
    fail "--virtual-pi without programs, status $status: $(cat "$unpacked/err")"

arm=$(one k2780-linktest arm64)
if [ -z "$arm" ] || ! command -v qemu-aarch64-static >/dev/null; then
    echo "test-package: no arm64 package or no qemu-aarch64-static, its programs not tried"
    exit 0
fi
dpkg-deb -x "$arm" "$unpacked/pi"
"$link" --virtual-pi --rx-program "$unpacked/pi/usr/bin/k2780-rx" \
    --tx-program "$unpacked/pi/usr/bin/k2780-tx" --packets 20 >"$unpacked/summary" \
    2>"$unpacked/err" || fail "--virtual-pi with the arm64 package's programs: $(cat "$unpacked/err")"
grep -q "sent" "$unpacked/summary" || fail "no summary of the pair: $(cat "$unpacked/summary")"
echo "test-package: k2780-sim-link as installed: a simulated link and the arm64 programs on virtual Pis"
