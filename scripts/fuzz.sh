#!/bin/bash
# Builds each libFuzzer target with clang (-fsanitize=fuzzer,address,undefined)
# and runs it for SECONDS (default 20) from its corpus in the repo. New inputs
# go to build-fuzz/corpus/NAME, never into the repo; a crash leaves its input
# in build-fuzz/artifacts/ and fails the script.
#
#   scripts/fuzz.sh            # 20 s per target
#   scripts/fuzz.sh 5          # CI
#   scripts/fuzz.sh 300 scenario   # one target, five minutes
#
# Needs clang and its fuzzer runtime (Debian: clang, libclang-rt-14-dev).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
only=${2:-}
out=${K2780_FUZZ_BUILD:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++}
source "$root/scripts/packages.sh"
# The log parser's target is built with the JSON library of the report.
"$root/scripts/deps.sh" "${FUZZ_PACKAGES[@]}" nlohmann-json3-dev zlib1g-dev liblzma-dev libzstd-dev

# One line per target: name | corpus | include folders | sources (paths from
# the repo root) | libraries to link, if any. A target whose first source does
# not exist yet is skipped.
targets=(
    "scenario | sim/fuzz/corpus | sim . | sim/fuzz/fuzz_scenario.cpp sim/scenario.cpp"
    "decompress | logstat/fuzz/decompress_corpus | logstat/src | logstat/fuzz/fuzz_decompress.cpp logstat/src/decompress.cpp | -lz -llzma -lzstd"
    "logstat | logstat/fuzz/corpus | logstat/src radio . | logstat/fuzz/fuzz_parser.cpp logstat/src/line_scanner.cpp logstat/src/bringup_tracker.cpp logstat/src/model.cpp logstat/src/report.cpp logstat/src/check.cpp logstat/src/timeline.cpp logstat/src/html.cpp host/line_format.cpp radio/pn9_tab.cpp"
)

if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: $cxx not found (Debian: sudo apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
fi
mkdir -p "$out/artifacts"
failed=0
ran=0
for entry in "${targets[@]}"; do
    IFS='|' read -r name corpus includes sources libs <<<"$entry"
    name=$(echo $name)
    corpus=$(echo $corpus)
    [[ -n "$only" && "$name" != "$only" ]] && continue
    read -ra srcs <<<"$sources"
    if [[ ! -f "$root/${srcs[0]}" ]]; then
        echo "fuzz: $name: ${srcs[0]} does not exist yet, skipped"
        continue
    fi
    flags=(-std=c++17 -g -O1 -pthread -fsanitize=fuzzer,address,undefined
           -fno-sanitize-recover=all -Wall -Wextra)
    for dir in $includes; do
        flags+=(-I "$root/$dir")
    done
    bin="$out/fuzz-$name"
    read -ra link <<<"${libs:-}"
    "$cxx" "${flags[@]}" "${srcs[@]/#/$root/}" "${link[@]}" -o "$bin"
    mkdir -p "$out/corpus/$name"
    echo "fuzz: $name for ${seconds}s from $corpus"
    if ! ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$out/artifacts/$name-" "$out/corpus/$name" "$root/$corpus" \
            >"$out/fuzz-$name.log" 2>&1; then
        echo "fuzz: $name FAILED; input in $out/artifacts/, log $out/fuzz-$name.log" >&2
        tail -40 "$out/fuzz-$name.log" >&2
        failed=1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' \
        "$out/fuzz-$name.log" | sed "s/^/fuzz: $name: /" || true
    ran=$((ran + 1))
done
[[ $ran -gt 0 ]] || { echo "fuzz: no target ran" >&2; exit 2; }
exit $failed
