#!/bin/bash
# Benchmark rows of the virtual Pi, in the table format of bench/run.sh
# (which calls this); never fails because a machine is slow.
#   vpi/bench.sh [BUILD]      (default build-bench; an aarch64 build goes
#                              into BUILD-aarch64 when the cross compiler is there)
# Rows, natively and under qemu-user:
#   packets per second of each role on the virtual Pi against the -sim
#     program on the same scenario, measured in the same run (ratio vpi / sim)
#   register accesses per packet on the virtual Pi against the bcm2835 calls
#     of the -sim program (counts, from the summaries)
#   traps per packet: all of them, and those beyond each patched site's
#     first (the steady state; goal <= 1 on aarch64), from K2780_VPI_STATS
#   under qemu, a link of two virtual Pis (k2780-sim-link --virtual-pi):
#     packets sent per wall-clock second with sites patched against the real
#     air's 420 a second (goal >= 1.5), and against K2780_VPI_PATCH=off, in
#     the same run
#   instructions per register access of the register models alone
#     (k2780-vpi-model-bench under callgrind, runs of N and 3N differenced):
#     a read of GPLEV0, and the accesses of SPI0 frames as the library
#     clocks them
#   nanoseconds per register access (reads of GPLEV0 through the real
#     library) against a bare SIGSEGV round trip in the same kind of process
#     (k2780-vpi-access-bench); median of 5 runs each, interleaved
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
packets=${K2780_VPI_BENCH_PACKETS:-2000}
accesses=200000

source "$root/scripts/packages.sh"
# The rows under qemu need the Pi's cross build and qemu-user.
"$root/scripts/deps.sh" "${TEST_PACKAGES[@]}" "${AARCH64_PACKAGES[@]}"

row() { printf '%-44s|%16s|%16s|%9s|%s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }
now_ns() { date +%s%N; }
# calls= of a summary over its packets (received for rx, sent for tx).
per_packet() {
    local key=packets_received
    [ "$2" = tx ] && key=packets_sent
    sed -n 's/.*sim: end=.* calls=\([0-9]*\) .*/\1/p' "$1" | head -1 |
        awk -v n="$(sed -n "s/.* $key=\([0-9]*\) .*/\1/p" "$1" | head -1)" \
            '{ if (n > 0) printf "%.1f", $1 / n; else print "-" }'
}

targets=(k2780-virtual-pi k2780-rx k2780-tx k2780-rx-sim k2780-tx-sim k2780-vpi-access-bench
    k2780-vpi-model-bench)
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${K2780_BENCH_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null
launcher=$build/vpi/k2780-virtual-pi
work=$(mktemp -d /tmp/k2780-vpi-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'end.packets = %s\nend.idle_ms = 0\n' "$packets" >"$work/packets.scn"
chmod 0755 "$work"
chmod 0644 "$work/packets.scn"

# One arch's rows. $1: label, $2: build dir of the programs, $3...: how to
# start a -sim program of that build.
rows_for() {
    local label=$1 dir=$2
    shift 2
    local sim_cmd=("$@")
    for role in rx tx; do
        local t0 t1 t2 sim_rate vpi_rate
        t0=$(now_ns)
        K2780_SIM=$work/packets.scn "${sim_cmd[@]}" "$dir/k2780-$role-sim" >/dev/null 2>"$work/sim.err" || true
        t1=$(now_ns)
        K2780_VPI_STATS=1 K2780_SIM=$work/packets.scn "$launcher" "$dir/k2780-$role" >/dev/null 2>"$work/vpi.err" || true
        t2=$(now_ns)
        if grep -q "status=0" "$work/vpi.err"; then
            sim_rate=$(awk -v n="$packets" -v d=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (d / 1e9) }')
            vpi_rate=$(awk -v n="$packets" -v d=$((t2 - t1)) 'BEGIN { printf "%.0f", n / (d / 1e9) }')
            row "virtual Pi packets/s, $role, $label" "$vpi_rate" "$sim_rate (-sim)" \
                "$(ratio "$vpi_rate" "$sim_rate")" "(figure)"
            # Each register access is a trap: what a packet costs, against
            # the bcm2835 calls the -sim program makes for it.
            local vpi_per sim_per
            vpi_per=$(per_packet "$work/vpi.err" "$role")
            sim_per=$(per_packet "$work/sim.err" "$role")
            row "register accesses / packet, $role, $label" "$vpi_per" "$sim_per (calls)" \
                "$(ratio "$vpi_per" "$sim_per")" "(figure)"
            local traps sites goal=
            traps=$(sed -n 's/.*traps=\([0-9]*\) .*/\1/p' "$work/vpi.err" | head -1)
            sites=$(sed -n 's/.*patched_sites=\([0-9]*\) .*/\1/p' "$work/vpi.err" | head -1)
            [ "$label" = qemu ] && goal="<= 1"
            row "traps / packet, all, $role, $label" \
                "$(awk -v t="$traps" -v n="$packets" 'BEGIN { printf "%.3f", t / n }')" \
                "$traps traps" "-" "(figure)"
            row "traps / packet, steady state, $role, $label" \
                "$(awk -v t="$traps" -v s="$sites" -v n="$packets" 'BEGIN { printf "%.3f", (t - s) / n }')" \
                "$sites sites patched" "-" "${goal:-(figure)}"
        else
            row "virtual Pi packets/s, $role, $label" "(no run)" "-" "-" "(figure)"
        fi
    done
    local bare=() vpi=()
    for _ in 1 2 3 4 5; do
        bare+=("$("${sim_cmd[@]}" "$dir/vpi/k2780-vpi-access-bench" bare "$accesses")")
        vpi+=("$("$launcher" "$dir/vpi/k2780-vpi-access-bench" vpi "$accesses" 2>/dev/null)")
    done
    local b v
    b=$(printf '%s\n' "${bare[@]}" | median)
    v=$(printf '%s\n' "${vpi[@]}" | median)
    row "ns / register access vs signal, $label" "$v" "$b (signal)" "$(ratio "$v" "$b")" "(figure)"
}

rows_for native "$build"

# The models' own instructions per access (the processor's, natively).
if command -v valgrind >/dev/null; then
    model_ir() { # $1: gplev or spi, $2: N; prints "instructions accesses"
        local out=$work/model.cg
        local acc
        acc=$(valgrind --tool=callgrind --callgrind-out-file="$out" \
            "$build/vpi/k2780-vpi-model-bench" "$1" "$2" 2>/dev/null)
        echo "$(sed -n 's/^summary: //p' "$out") $acc"
    }
    for kind in gplev spi; do
        n=$([ "$kind" = gplev ] && echo 1000 || echo 200)
        read -r i1 a1 < <(model_ir "$kind" "$n")
        read -r i3 a3 < <(model_ir "$kind" $((3 * n)))
        row "instructions / register access, $kind (models)" \
            "$(awk -v a="$i1" -v b="$i3" -v x="$a1" -v y="$a3" 'BEGIN { printf "%.0f", (b - a) / (y - x) }')" \
            "-" "-" "(figure)"
    done
else
    row "instructions / register access (models)" "(no valgrind)" "-" "-" "(figure)"
fi

if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64-static >/dev/null; then
    cross=$build-aarch64
    cmake -S "$root" -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null
    cmake --build "$cross" -j"${K2780_BENCH_JOBS:-$(nproc)}" --target k2780-rx k2780-tx k2780-rx-sim k2780-tx-sim \
        k2780-vpi-access-bench >/dev/null
    rows_for qemu "$cross" qemu-aarch64-static
    # The link: both sides' programs on virtual Pis under qemu, sites
    # patched and not, in turn.
    simlink=$build/simlink/k2780-sim-link
    cmake --build "$build" -j"${K2780_BENCH_JOBS:-$(nproc)}" --target k2780-sim-link >/dev/null
    link_rate() {
        local t0 t1 sent
        t0=$(now_ns)
        sent=$(env "$@" "$simlink" --virtual-pi --rx-program "$cross/k2780-rx" \
            --tx-program "$cross/k2780-tx" --seconds 5 --ber 1e-3 2>&1 >/dev/null |
            sed -n 's/.*transmitter sent \([0-9]*\),.*/\1/p') || true
        t1=$(now_ns)
        awk -v n="${sent:-0}" -v d=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (d / 1e9) }'
    }
    patched=$(link_rate K2780_VPI_PATCH=on)
    unpatched=$(link_rate K2780_VPI_PATCH=off)
    row "virtual Pi link, qemu, patched: packets/s" "$patched" "420 (real air)" \
        "$(ratio "$patched" 420)" ">= 1.5"
    row "virtual Pi link, qemu, patched vs not" "$patched" "$unpatched (K2780_VPI_PATCH=off)" \
        "$(ratio "$patched" "$unpatched")" "(figure)"
else
    row "virtual Pi under qemu" "(no cross compiler)" "-" "-" "(figure)"
fi
