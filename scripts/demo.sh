#!/bin/bash
# The demo: a whole link test on this machine. A simulated transmitter sends
# PN9 packets over a simulated air with a bit error rate of 1e-3 to a
# simulated receiver for five seconds; k2780-logstat then sums up the
# receiver's log, and its measured BER and PER over the packets read sit
# where the channel's are (BER 1e-3, PER 1 - (1 - 1e-3)^512 = 0.40); the
# simulated Pi 3 receiver is late after each packet and hears every other
# one, which the PER over the packets sent shows. Installs what is missing, then
# builds. Options are passed on to k2780-sim-link and override the defaults
# (see k2780-sim-link --help), e.g. scripts/demo.sh --ber 1e-2 --loss 0.1 or
# scripts/demo.sh --packets 100; the five seconds are k2780-sim-link's own
# default, so that --packets can take their place. JOBS sets the build's
# parallelism (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
# k2780-logstat reads and writes JSON with nlohmann-json.
"$root/scripts/deps.sh" "${BUILD_PACKAGES[@]}" nlohmann-json3-dev
echo "demo: building k2780-sim-link in build-demo/ (about a minute the first time)" >&2
cmake -S "$root" -B "$root/build-demo" -DK2780_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-demo" -j"${JOBS:-$(nproc)}" --target k2780-sim-link >/dev/null
exec "$root/build-demo/simlink/k2780-sim-link" --ber 1e-3 --seed 4 --live "$@"
