#!/bin/bash
# Memory over a run of any length: each side's peak RSS (GNU time's maximum
# resident set) for a link of the -sim programs on a simulated air of a
# million packets, against the same link of 10,000; and a receiver in its
# error state (end.idle_ms = 0, so that it never ends by itself) while a
# transmitter's packets arrive, 100,000 against 10,000 (the error state
# takes the air in a tenth of a second at a time, so its rows are shorter).
# Prints one table of figures; the goal of each row is a growth under 1 MB
# (1024 kB). Never fails because a machine is slow.
#
#   bench/memory.sh                          # a million packets
#   K2780_MEMORY_PACKETS=200000 bench/memory.sh
#   K2780_BENCH_BUILD=build bench/memory.sh  # an existing build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${K2780_BENCH_BUILD:-$root/build-bench}
long=${K2780_MEMORY_PACKETS:-1000000}
short=10000
error_long=$((long / 10))
jobs=${K2780_BENCH_JOBS:-$(nproc)}

"$root/scripts/deps.sh" time
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target k2780-rx-sim k2780-tx-sim >/dev/null
rx=$build/k2780-rx-sim
tx=$build/k2780-tx-sim
work=$(mktemp -d /tmp/k2780-memory.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A side run under GNU time in the background: its peak RSS (kB) goes to
# $work/NAME.rss, its standard error to $work/NAME.err.
side() { # NAME PROGRAM SCENARIO_TEXT
    printf '%s' "$3" >"$work/$1.scn"
    K2780_SIM="$work/$1.scn" /usr/bin/time -f %M -o "$work/$1.rss" "$2" >/dev/null 2>"$work/$1.err" &
    pids+=($!)
    last=$!
}
field() { # NAME KEY: a field of the side's summary
    sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$work/$1.err" | tail -1
}

# A link of N packets: the transmitter ends after them, the receiver once it
# has left.
link() { # TAG N
    local air="air = $work/$1.air"$'\n'
    side "$1-rx" "$rx" "$air"$'end.packets = 0\nend.with_peer = yes\n'
    local rx_pid=$last
    side "$1-tx" "$tx" "$air"$'end.packets = '"$2"$'\n'
    wait "$last" || true
    wait "$rx_pid" || true
}

# A receiver in its error state (its identity check fails) while N packets
# arrive; stopped by a signal once the transmitter has left and the receiver
# has taken in what it sent.
error_state() { # TAG N
    local air="air = $work/$1.air"$'\n'
    side "$1-rx" "$rx" "$air"$'end.packets = 0\nend.idle_ms = 0\nid = flip 7\n'
    local time_pid=$last
    side "$1-tx" "$tx" "$air"$'end.packets = '"$2"$'\n'
    wait "$last" || true
    sleep 1
    # The receiver itself, time(1)'s child, ends with its summary; time then
    # reports its peak.
    local rx_pid
    rx_pid=$(cat "/proc/$time_pid/task/$time_pid/children")
    kill -TERM $rx_pid
    wait "$time_pid" || true
}

rows=()
row() { rows+=("$(printf '%-52s|%12s|%12s|%10s|%s' "$@")"); }
growth_row() { # WHAT SHORT_TAG LONG_TAG
    local a b
    a=$(tail -1 "$work/$2.rss")
    b=$(tail -1 "$work/$3.rss")
    row " $1" " $b" " $a" " $((b - a))" " < 1024 kB"
}

link short "$short"
link long "$long"
error_state error-short "$short"
error_state error-long "$error_long"

row " measure (peak RSS, kB)" " long run" " short run" " growth" " goal"
row "---" "---" "---" "---" "---"
growth_row "receiver, $long against $short packets" short-rx long-rx
growth_row "transmitter, $long against $short packets" short-tx long-tx
growth_row "receiver in its error state, $error_long against $short" error-short-rx error-long-rx
growth_row "transmitter to it, $error_long against $short packets" error-short-tx error-long-tx
printf '|%s|\n' "${rows[@]}"
echo
echo "long link: receiver read $(field long-rx packets_received), not heard $(field long-rx air_not_heard);" \
    "error state: not heard $(field error-long-rx not_heard_error) of $(field error-long-tx packets_sent) sent"
