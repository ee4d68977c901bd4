#!/bin/bash
# Benchmarks of the link test on the simulated Pi. Prints one table of
# figures, in Markdown as README.md holds it; never fails because a machine
# is slow (only a broken build or run stops it).
#
#   bench/run.sh                         # everything; fuzzing 120 s per target
#   K2780_BENCH_FUZZ_SECONDS=0 bench/run.sh   # without the fuzzing rows
#   K2780_BENCH_JOBS=6 bench/run.sh           # build with at most 6 jobs
#
# Rows:
#   instructions per received packet (callgrind, k2780-rx-sim with its output
#     to /dev/null, runs of N1 and N2 packets differenced to drop start-up)
#     against bench/floor.cpp, which only prints the same lines with the same
#     calls; goal ratio <= 1.05
#   bytes and frames on the bus per packet and per bring-up (bus log) against
#     the minimum the frame formats allow; goal ratio 1
#   CPU used in Err_State over 2 s; goal 0
#   k2780-logstat throughput against wc -l (logstat/bench/throughput.sh); goal >= 0.5
#   the logs of the native simulated link: bytes per packet printed (the
#     receiver's read, the transmitter's sent) and GB an hour of that air
#   the simulated link (k2780-sim-link, seconds of virtual time each):
#     packets sent per wall-clock second against the packets per second on
#     the modelled air (250 kbit/s) in the same run, for the -sim programs
#     (goal >= 100 natively, a day of air in under 15 minutes, >= 10 under
#     qemu-user) and the virtual Pi (the arm64 real-library programs under
#     qemu: stretch goal >= 1)
#   the rehearsal (bench/rehearsal.sh): k2780-link on two virtual Pis for 60 s
#     of virtual time, natively and the arm64 programs under qemu: the wall
#     time against the 60 s, and the accounting of every packet sent
#   fuzzing: inputs run per target without a crash
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${K2780_BENCH_BUILD:-$root/build-bench}
fuzz_seconds=${K2780_BENCH_FUZZ_SECONDS:-120}
n1=200
# Parallel build jobs (a shared machine wants fewer); vpi/bench.sh takes it too.
export K2780_BENCH_JOBS=${K2780_BENCH_JOBS:-$(nproc)}
jobs=$K2780_BENCH_JOBS
n2=1200

# The build (with its tests), valgrind for callgrind, clang for the fuzzing.
source "$root/scripts/packages.sh"
# vpi/bench.sh's rows under qemu need the Pi's cross build and qemu-user.
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${AARCH64_PACKAGES[@]}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target k2780-rx-sim k2780-tx-sim k2780-bench-floor \
    k2780-sim-link k2780-rx k2780-tx k2780-virtual-pi >/dev/null
rx=$build/k2780-rx-sim
tx=$build/k2780-tx-sim
floor=$build/bench/k2780-bench-floor
work=$(mktemp -d /tmp/k2780-bench.XXXXXX)
child=
cleanup() {
    [[ -n "$child" ]] && kill "$child" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

rows=()
row() { rows+=("$(printf '%-44s|%16s|%16s|%9s|%s' "$@")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

# --- (a) instructions per received packet -----------------------------------
irefs() { # output file of callgrind -> total instructions
    awk '/^summary:/ { print $2 }' "$1"
}
if command -v valgrind >/dev/null; then
    for n in $n1 $n2; do
        printf 'end.packets = %s\nend.idle_ms = 0\n' "$n" >"$work/cg$n.scn"
        K2780_SIM=$work/cg$n.scn valgrind --tool=callgrind --callgrind-out-file="$work/rx$n.cg" \
            "$rx" >/dev/null 2>"$work/rx$n.err" || true
        valgrind --tool=callgrind --callgrind-out-file="$work/floor$n.cg" "$floor" "$n" \
            >/dev/null 2>"$work/floor$n.err"
    done
    prog=$((($(irefs "$work/rx$n2.cg") - $(irefs "$work/rx$n1.cg")) / (n2 - n1)))
    base=$((($(irefs "$work/floor$n2.cg") - $(irefs "$work/floor$n1.cg")) / (n2 - n1)))
    row "instructions / received packet (callgrind)" "$prog" "$base (floor)" "$(ratio $prog $base)" "<= 1.05"
else
    row "instructions / received packet (callgrind)" "n/a" "valgrind missing" "-" "<= 1.05"
fi

# --- (b) bytes and frames on the bus ----------------------------------------
# Minimum by the frame formats: reset write 2 + identity write 9 + 0x0B write
# 2 + identity read 9; configuration 167 writes of 2; trim (four-value
# layout) 12 writes of 2 + block read 9; calibration with one poll read each:
# B0 1, 0x35 2, 0x02 2, read 2, three groups of 7 frames (14 bytes), A0 1,
# four reads 8; link set-up: three writes 6, FIFO length 3, B0 1, channel 2.
min_bringup_frames=$((4 + 167 + 13 + 30 + 6))
min_bringup_bytes=$((22 + 334 + 33 + 58 + 12))
# Per packet, receiver: reset check 2, C0 1, F0 1, FIFO read 65.
# Per packet, transmitter: E0 1, FIFO write 65, reset check 2, D0 1.
min_packet_frames=4
min_packet_bytes=69
buscount() { # bus log -> "frames bytes" of every frame, and of those before the first reset check
    awk '/ out=/ {
            n = 0; split($0, a, " out="); split(a[2], b, " in="); n = split(b[1], c, " ");
            frames++; bytes += n;
            if (!seen && c[1] == "67") { seen = 1; bf = frames - 1; bb = bytes - n }
         }
         END { print frames, bytes, bf, bb }' "$1"
}
for role in rx tx; do
    exe=$rx
    [[ $role == tx ]] && exe=$tx
    for n in 10 20; do
        printf 'end.packets = %s\ncal.busy_reads = 0\ncal.group_busy_reads = 0\nbuslog = %s\n' \
            "$n" "$work/$role$n.bus" >"$work/$role$n.scn"
        K2780_SIM=$work/$role$n.scn "$exe" >/dev/null 2>&1 || true
    done
    read -r f10 b10 bf bb < <(buscount "$work/${role}10.bus")
    read -r f20 b20 _ _ < <(buscount "$work/${role}20.bus")
    pf=$(((f20 - f10) / 10))
    pb=$(((b20 - b10) / 10))
    row "bus bytes / packet ($role)" "$pb" "$min_packet_bytes" "$(ratio $pb $min_packet_bytes)" "1"
    row "bus frames / packet ($role)" "$pf" "$min_packet_frames" "$(ratio $pf $min_packet_frames)" "1"
    if [[ $role == rx ]]; then
        row "bus bytes / bring-up + link set-up" "$bb" "$min_bringup_bytes" "$(ratio $bb $min_bringup_bytes)" "1"
        row "bus frames / bring-up + link set-up" "$bf" "$min_bringup_frames" "$(ratio $bf $min_bringup_frames)" "1"
    fi
done

# --- (c) CPU in Err_State ---------------------------------------------------
printf 'id = code 00 00 00 00 00 00 00 00\nend.idle_ms = 0\n' >"$work/idle.scn"
K2780_SIM=$work/idle.scn "$rx" >"$work/idle.out" 2>/dev/null &
child=$!
for _ in $(seq 200); do
    grep -q '^ID Check Fail$' "$work/idle.out" && break
    sleep 0.05
done
cpu() { # utime + stime of the process in clock ticks; ns on a CPU of its main thread and of all
    local stat fields main=0 all=0 ns t
    stat=$(cat "/proc/$child/stat")
    read -ra fields <<<"${stat##*) }"
    for t in /proc/$child/task/*; do
        read -r ns _ <"$t/schedstat" || ns=0
        all=$((all + ns))
        [[ ${t##*/} == "$child" ]] && main=$ns
    done
    echo "$((fields[11] + fields[12])) $main $all"
}
sleep 0.2 # past the last line's write
read -r t0 m0 a0 < <(cpu)
sleep 2
read -r t1 m1 a1 < <(cpu)
kill "$child" 2>/dev/null || true
wait "$child" 2>/dev/null || true
child=
row "Err_State, 2 s: CPU ticks (utime+stime)" "$((t1 - t0))" "0" "-" "0"
row "Err_State, 2 s: us on CPU, program thread" "$((m1 / 1000 - m0 / 1000))" "0" "-" "0"
row "Err_State, 2 s: us on CPU, sim's timer too" "$((a1 / 1000 - a0 / 1000))" "0" "-" "(sim)"

# --- the simulated link on virtual time: as fast as the processor allows ---
# Packets the transmitter sent per wall-clock second of the whole
# k2780-sim-link run (start-up included) against the packets per second the
# modelled air carried in the same run (sent / its virtual seconds): the
# ratio is how much faster than the real air the link runs. $1: measure, $2:
# virtual seconds, $3: goal ("stretch" gives how far the ratio is from 1),
# $4...: the sim-link and its options.
link_row() {
    local measure=$1 seconds=$2 goal=$3
    shift 3
    local t0 t1 sent wall rate air r
    t0=$(date +%s%N)
    "$@" --seconds "$seconds" --ber 1e-3 >/dev/null 2>"$work/link.err" || true
    t1=$(date +%s%N)
    sent=$(sed -n 's/.*transmitter sent \([0-9]*\),.*/\1/p' "$work/link.err")
    link_read=$(sed -n 's/.*receiver read \([0-9]*\),.*/\1/p' "$work/link.err")
    if [[ -z "$sent" ]]; then
        row "$measure" "(no run)" "(the air)" "-" "$goal"
        return
    fi
    wall=$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.2f", d / 1e9 }')
    rate=$(awk -v n="$sent" -v w="$wall" 'BEGIN { printf "%.0f", n / w }')
    air=$(awk -v n="$sent" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }')
    r=$(ratio "$rate" "$air")
    if [[ $goal == stretch ]]; then
        goal=">= 1 (stretch): $(awk -v r="$r" 'BEGIN { if (r >= 1) print "met"; else printf "%.1fx short", 1 / r }')"
    fi
    row "$measure, $seconds s virtual" "$rate ($sent in $wall s)" "$air (air, $sent in $seconds s)" "$r" "$goal"
    link_sent=$sent
    link_air=$air
}
# The logs the last link_row kept (--log, --tx-log): bytes per packet the
# side printed (the receiver's read, the transmitter's sent), and what the
# log grew by in an hour of that run's air ($1: its virtual seconds).
log_rows() {
    local side bytes n per
    for side in rx tx; do
        bytes=$(stat -c %s "$work/link-$side.log")
        n=$link_sent
        [[ $side == rx ]] && n=$link_read
        per=$(awk -v b="$bytes" -v n="$n" 'BEGIN { printf "%.0f", b / n }')
        row "$side log: bytes / packet $([[ $side == rx ]] && echo read || echo sent), GB / hour" \
            "$per ($bytes / $n)" "$link_air sent/s on the air, $n in $1 s" \
            "$(awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.2f GB/h", b / s * 3600 / 1e9 }')" "(figure)"
    done
}
simlink=$build/simlink/k2780-sim-link
link_row "simulated link: packets sent / wall s" 100 ">= 100" "$simlink" \
    --log "$work/link-rx.log" --tx-log "$work/link-tx.log"
log_rows 100
link_row "virtual Pi link: packets sent / wall s, native" 3 "(figure)" "$simlink" --virtual-pi

# The same under qemu-user, with the Pi's cross build (the one vpi/bench.sh
# uses): the -sim programs through a launcher directory whose k2780-rx-sim
# and k2780-tx-sim run the aarch64 ones under the emulator (the launcher
# finds its programs beside its own file, so it is copied, not linked); the
# real-library programs on virtual Pis, as the arm64 package's would run.
cross=$build-aarch64
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64-static >/dev/null &&
    cmake -S "$root" -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null &&
    cmake --build "$cross" -j"$jobs" --target k2780-rx k2780-tx k2780-rx-sim k2780-tx-sim >/dev/null; then
    mkdir "$work/qemu-link"
    cp "$simlink" "$work/qemu-link/"
    ln -s "$build/simlink/k2780-logstat" "$work/qemu-link/"
    for role in rx tx; do
        printf '#!/bin/sh\nexec qemu-aarch64-static %q "$@"\n' "$cross/k2780-$role-sim" \
            >"$work/qemu-link/k2780-$role-sim"
        chmod 0755 "$work/qemu-link/k2780-$role-sim"
    done
    link_row "simulated link: packets sent / wall s, qemu" 20 ">= 10" "$work/qemu-link/k2780-sim-link"
    link_row "virtual Pi link: packets sent / wall s, qemu" 2 stretch "$simlink" --virtual-pi \
        --rx-program "$cross/k2780-rx" --tx-program "$cross/k2780-tx"
else
    row "simulated link, qemu" "(no aarch64 build)" "(the air)" "-" ">= 10"
    row "virtual Pi link, qemu" "(no aarch64 build)" "(the air)" "-" ">= 1 (stretch)"
fi

# --- (d) k2780-logstat throughput -------------------------------------------
# logstat/bench/throughput.sh BUILD prints "... ratio k2780-logstat / wc -l = R"
# and the two rates in GB/s (LOGSTAT_BENCH_MB sets the size of its log).
logstat_bench=$root/logstat/bench/throughput.sh
if [[ -x "$logstat_bench" ]] && cmake --build "$build" --target k2780-logstat >/dev/null 2>&1; then
    out=$("$logstat_bench" "$build" 2>&1 || true)
    r=$(sed -n 's/.*wc -l = \([0-9.]*\).*/\1/p' <<<"$out" | tail -1)
    rates=$(sed -n 's/^bench: wc -l \([0-9.]*\) GB\/s, k2780-logstat \([0-9.]*\) GB\/s/\2 | \1/p' <<<"$out")
    row "k2780-logstat vs wc -l (GB/s)" "${rates%% |*}" "${rates##*| } (wc -l)" "${r:--}" ">= 0.5"
else
    row "k2780-logstat vs wc -l" "(not built)" "wc -l" "-" ">= 0.5"
fi

# --- (e) fuzzing ------------------------------------------------------------
if [[ "$fuzz_seconds" -gt 0 ]] && command -v clang++ >/dev/null; then
    K2780_FUZZ_BUILD=$build/fuzz "$root/scripts/fuzz.sh" "$fuzz_seconds" >"$work/fuzz.log" 2>&1 || true
    while read -r name units; do
        verdict=$(grep -q "fuzz: $name FAILED" "$work/fuzz.log" && echo CRASH || echo "no crash")
        row "fuzz $name (${fuzz_seconds} s)" "$units inputs" "-" "-" "$verdict"
    done < <(sed -n 's/^fuzz: \([a-z]*\): stat::number_of_executed_units: *\([0-9]*\)/\1 \2/p' "$work/fuzz.log")
fi

# --- the rehearsal: k2780-link on two virtual Pis, its wall time -----------
cmake --build "$build" -j"$jobs" --target k2780-link >/dev/null
while IFS= read -r line; do rows+=("$line"); done < <(bash "$root/bench/rehearsal.sh" "$build" "$cross")

# --- (f) the virtual Pi: packets per second, cost of a register access ------
while IFS= read -r line; do rows+=("$line"); done < <(bash "$root/vpi/bench.sh" "$build")

echo "k2780 benchmarks: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(date -u +%F)"
echo
# A Markdown table, the README's as it is: every row's cells trimmed.
printf '%s\n' "measure|program|floor / minimum|ratio|goal" "---|---|---|---|---" "${rows[@]}" |
    awk -F'|' '{
        line = "|"
        for (i = 1; i <= NF; i++) { gsub(/^ +| +$/, "", $i); line = line " " $i " |" }
        print line
    }'
