#!/bin/bash
# Fault campaigns against the simulated Pi (bench/campaign.cpp):
#   reset   - the transceiver resets right after each frame of the first
#             bring-up, link set-up and first packet, in both roles;
#   payload - seeded random received payloads and busy-line timings, checked
#             against the program's tallies and printed bytes.
# Prints a table per campaign; exit status 1 when a run broke a rule.
#
#   scripts/fault-campaign.sh                  # both, in full
#   scripts/fault-campaign.sh payload --runs 1000 --seed 7
#   scripts/fault-campaign.sh --short          # what CI runs (ctest: campaign.short)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${K2780_BENCH_BUILD:-$root/build-bench}
source "$root/scripts/packages.sh"
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target k2780-rx-sim k2780-tx-sim k2780-campaign >/dev/null
exec "$build/bench/k2780-campaign" --rx "$build/k2780-rx-sim" --tx "$build/k2780-tx-sim" "$@"
