#!/bin/sh
# Builds the libFuzzer target of the log parser with clang and runs it for a
# while (default 30 s) on the corpus in fuzz/corpus. Exit status non-zero
# when the fuzzer finds a crash, a leak or a mismatch.
#   logstat/fuzz/run_fuzz.sh [SECONDS]
# Needs clang and libclang-rt-14-dev (or the runtime of the clang in use).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-30}
out=${LOGSTAT_FUZZ_DIR:-$root/build-logstat-fuzz}
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus"
"$cxx" -std=c++17 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined \
    -I "$root/logstat/src" -I "$root/radio" -I "$root" \
    "$here/fuzz_parser.cpp" "$root/logstat/src/line_scanner.cpp" "$root/logstat/src/bringup_tracker.cpp" "$root/logstat/src/model.cpp" \
    "$root/logstat/src/report.cpp" \
    "$root/logstat/src/check.cpp" "$root/logstat/src/timeline.cpp" "$root/logstat/src/html.cpp" \
    "$root/host/line_format.cpp" "$root/radio/pn9_tab.cpp" -o "$out/logstat_fuzz"
# New inputs go to a scratch corpus; the one in the repo stays as it is.
"$out/logstat_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -artifact_prefix="$out/" "$out/corpus" "$here/corpus"
