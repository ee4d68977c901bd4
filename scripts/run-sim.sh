#!/bin/bash
# The main job on a PC: the receiver against the simulated Pi, on the default
# scenario, its log on the screen. Installs what is missing, then builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/deps.sh" "${BUILD_PACKAGES[@]}"
cmake -S "$root" -B "$root/build-demo" -DK2780_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-demo" -j"${JOBS:-$(nproc)}" --target k2780-rx-sim >/dev/null
exec "$root/build-demo/k2780-rx-sim"
