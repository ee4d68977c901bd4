#!/bin/sh
# Throughput of k2780-logstat against `wc -l` on the same large receiver log,
# both reading it from the page cache. Reports figures only; never fails on a
# slow machine.
#   logstat/bench/throughput.sh [BUILD_DIR]   (default: build-logstat)
# LOGSTAT_BENCH_MB sets the size of the log (default 1024).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-logstat}
mb=${LOGSTAT_BENCH_MB:-1024}
tool=$build/logstat/k2780-logstat
sim=$build/k2780-rx-sim
for f in "$tool" "$sim"; do
    if [ ! -x "$f" ]; then
        echo "bench: $f not built (cmake --build $build)" >&2
        exit 0
    fi
done
work=${TMPDIR:-/tmp}/logstat-bench.$$
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT INT TERM

# One simulated run with bit errors and resets, repeated to the size asked for.
cat > "$work/bench.scn" <<SCN
end.packets = 20000
payload = errors 1
payload.100 = errors 30
reset.before_packet = 5000 15000
SCN
K2780_SIM="$work/bench.scn" "$sim" > "$work/piece.log" 2>/dev/null || true
piece=$(wc -c < "$work/piece.log")
copies=$(( (mb * 1024 * 1024 + piece - 1) / piece ))
i=0
while [ $i -lt $copies ]; do cat "$work/piece.log"; i=$((i + 1)); done > "$work/big.log"
bytes=$(wc -c < "$work/big.log")
cat "$work/big.log" > /dev/null

now() { date +%s%N; }
best() { # best of three wall times, in ns, of "$@" with output discarded
    b=0
    for _ in 1 2 3; do
        t0=$(now); "$@" > /dev/null; t1=$(now)
        d=$((t1 - t0))
        if [ $b -eq 0 ] || [ $d -lt $b ]; then b=$d; fi
    done
    echo $b
}
wc_ns=$(best wc -l "$work/big.log")
tool_ns=$(best "$tool" "$work/big.log")
awk -v b="$bytes" -v w="$wc_ns" -v t="$tool_ns" 'BEGIN {
    printf "bench: log %.0f MiB (%d copies of one simulated run)\n", b / 1048576, 0 + '"$copies"'
    printf "bench: wc -l %.2f GB/s, k2780-logstat %.2f GB/s\n", b / w, b / t
    printf "bench: throughput ratio k2780-logstat / wc -l = %.2f (goal >= 0.5)\n", w / t
}'
