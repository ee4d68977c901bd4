#!/bin/bash
# Installs the Debian packages named as arguments that are not installed yet.
# Packages for arm64 (NAME:arm64) add that architecture first. Runs apt-get
# update once, and only when something is missing.
set -euo pipefail

native=$(dpkg --print-architecture)
missing=()
for pkg in "$@"; do
    want="$native"
    [[ "$pkg" == *:* ]] && want="${pkg##*:}"
    # One line per installed architecture of the package.
    if ! dpkg-query -W -f='${Status} ${Architecture}\n' "${pkg%%:*}" 2>/dev/null |
        grep -qE "^install ok installed ($want|all)\$"; then
        missing+=("$pkg")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' &&
    ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
fi
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
