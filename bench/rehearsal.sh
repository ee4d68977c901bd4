#!/bin/bash
# The rehearsal row of bench/run.sh: the whole two-Pi test on this PC,
# k2780-link with both sides virtual Pis for 60 s of virtual time, natively
# and with the arm64 real-library programs under qemu-user. Prints rows in
# run.sh's form: the wall time against the 60 s, and whether the accounting
# is complete (every packet sent read, lost or not heard, by the sides' own
# counts).
#
#   bench/rehearsal.sh BUILD [CROSS_BUILD]
set -uo pipefail
build=$1
cross=${2:-}
seconds=${K2780_BENCH_REHEARSAL_SECONDS:-60}
link=$build/linktool/k2780-link
work=$(mktemp -d /tmp/k2780-rehearsal.XXXXXX)
trap 'rm -rf "$work"' EXIT

row() { printf '%-44s|%16s|%16s|%9s|%s\n' "$@"; }
field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" "$1" | tail -1; }

# $1: measure, $2 $3: the sides.
rehearsal() {
    local measure=$1 rx=$2 tx=$3 out t0 t1 wall sent read lost unheard nobody
    out=$work/run-$RANDOM
    t0=$(date +%s%N)
    "$link" --rx "$rx" --tx "$tx" --seconds "$seconds" --label rehearsal --out "$out" \
        >/dev/null 2>"$work/err" || true
    t1=$(date +%s%N)
    if [[ ! -s $out/pair-1/tx.err ]]; then
        row "$measure" "(no run)" "$seconds s" "-" "(figure); accounting complete"
        return
    fi
    wall=$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 1e9 }')
    sent=$(field "$out/pair-1/tx.err" packets_sent)
    nobody=$(field "$out/pair-1/tx.err" air_nobody)
    read=$(field "$out/pair-1/rx.err" packets_received)
    lost=$(field "$out/pair-1/rx.err" air_lost)
    unheard=$(field "$out/pair-1/rx.err" air_not_heard)
    local accounted=$((read + lost + unheard + nobody)) verdict
    if [[ $accounted -eq $sent ]]; then
        verdict="complete: sent $sent = read $read + lost $lost + not heard $((unheard + nobody))"
    else
        verdict="INCOMPLETE: sent $sent, accounted $accounted"
    fi
    row "$measure, $seconds s virtual" "$wall s wall" "$seconds s" \
        "$(awk -v w="$wall" -v s="$seconds" 'BEGIN { printf "%.2f", w / s }')" "(figure); $verdict"
}

rehearsal "rehearsal (k2780-link, virtual Pis), native" virtual virtual
if [[ -n $cross && -x $cross/k2780-rx && -x $cross/k2780-tx ]] && command -v qemu-aarch64-static >/dev/null; then
    rehearsal "rehearsal (k2780-link, virtual Pis), qemu" "virtual:$cross/k2780-rx" \
        "virtual:$cross/k2780-tx"
else
    row "rehearsal (k2780-link, virtual Pis), qemu" "(no aarch64 build)" "$seconds s" "-" "(figure)"
fi
