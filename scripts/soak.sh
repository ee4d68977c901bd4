#!/bin/bash
# Soak: one million received packets (k2780-rx-sim) and one million sent
# (k2780-tx-sim) through the simulated Pi. The output streams through a
# checker and is never stored: every packet line of the receiver must follow
# the last (1 .. 65535, 0, 1, ...) with its 64 byte lines, and the program's
# memory (VmRSS, VmHWM) is sampled at 5%, 50% and 99% of the run; the peak
# must not grow. The sim's summary must show the tallies due.
#
#   scripts/soak.sh            # 1000000 packets per role
#   scripts/soak.sh 100000     # a shorter soak
# Not part of CI: about two minutes per million received packets here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packets=${1:-1000000}
build=${K2780_BENCH_BUILD:-$root/build-bench}
# The peak may grow by at most this much between 5% and 99% of a run (the
# stdio and allocator settle in the first packets; nothing should grow after).
slack_kb=${K2780_SOAK_SLACK_KB:-64}

source "$root/scripts/packages.sh"
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target k2780-rx-sim k2780-tx-sim k2780-soak-check >/dev/null

work=$(mktemp -d /tmp/k2780-soak.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

# Every received packet carries 3 wrong bits, so the tallies wrap too:
# Err_Frame counts every packet, modulo 65536.
errors_per_packet=3
soak() {
    local role=$1 exe=$2
    local scn=$work/$role.scn fifo=$work/$role.fifo err=$work/$role.err
    cat >"$scn" <<SCN
end.packets = $packets
end.idle_ms = 5000
payload = errors $errors_per_packet
busy.high_reads = 3
seed = 2780
SCN
    mkfifo "$fifo"
    local start=$SECONDS failed=0
    K2780_SIM=$scn "$exe" >"$fifo" 2>"$err" &
    local pid=$!
    local check_status=0
    "$build/bench/k2780-soak-check" --"$role" --packets "$packets" --pid "$pid" <"$fifo" ||
        check_status=$?
    local status=0
    wait "$pid" || status=$?
    local summary
    summary=$(grep '^sim: end=' "$err" || true)
    echo "soak $role: $((SECONDS - start)) s; $summary"
    [[ $check_status -eq 0 ]] || { echo "soak $role: FAILED: the checker found faults" >&2; failed=1; }
    [[ $status -eq 0 ]] || { echo "soak $role: FAILED: exit status $status" >&2; cat "$err" >&2; failed=1; }
    local due
    if [[ $role == rx ]]; then
        local wrap=$((packets % 65536))
        due="end=packets status=0 packets_received=$packets packets_sent=0 packets_with_errors=$packets bits_flipped=$((packets * errors_per_packet)) resets=0 RxCnt=$wrap Err_Frame=$wrap Err_BitCnt=$((packets * errors_per_packet))"
    else
        due="end=packets status=0 packets_received=0 packets_sent=$packets resets=0"
    fi
    for field in $due; do
        if [[ " ${summary#sim: } " != *" $field "* ]]; then
            echo "soak $role: FAILED: the summary lacks $field" >&2
            failed=1
        fi
    done
    return $failed
}

soak_with_memory() {
    local out
    soak "$@" >"$work/$1.out" 2>&1 || true
    out=$(cat "$work/$1.out")
    echo "$out"
    local first last
    first=$(grep -o 'at packet [0-9]* (5%): VmRSS [0-9]* kB, VmHWM [0-9]*' <<<"$out" | awk '{print $NF}')
    last=$(grep -o 'at packet [0-9]* (99%): VmRSS [0-9]* kB, VmHWM [0-9]*' <<<"$out" | awk '{print $NF}')
    if [[ -z "$first" || -z "$last" || $((last - first)) -gt $slack_kb ]]; then
        echo "soak $1: FAILED: peak memory ${first:-?} kB at 5%, ${last:-?} kB at 99%" >&2
        return 1
    fi
    ! grep -q FAILED <<<"$out"
}

soak_with_memory rx "$build/k2780-rx-sim" || failed=1
soak_with_memory tx "$build/k2780-tx-sim" || failed=1
[[ $failed -eq 0 ]] && echo "soak: passed, $packets packets per role" || echo "soak: FAILED" >&2
exit $failed
