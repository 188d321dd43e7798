#!/usr/bin/env bash
# Fuzzes one target with clang and libFuzzer for a while, growing its corpus.
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh snapshot_reader 600
# The corpus (fuzz/<target>/corpus.tar.zst and loose inputs) is unpacked into a scratch
# folder; the findings that add coverage are merged back into the archive.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
secs=${2:-600}
scripts/install-packages.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARQO_FUZZ=ON -DTARQO_TESTS=OFF -DTARQO_BENCH=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz --target "fuzz_$target"
fuzzer=build-fuzz/fuzz/$target/fuzz_$target
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/corpus.sh unpack "$target" "$work/corpus"
mkdir "$work/new"
# New findings go to a scratch folder first; -merge keeps only inputs that add coverage.
"$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 "$work/new" "$work/corpus" || status=$?
"$fuzzer" -merge=1 "$work/corpus" "$work/new" >"$work/merge.log" 2>&1 || true
grep -h 'MERGE-OUTER: [0-9]* new files' "$work/merge.log" || true
scripts/corpus.sh merge "$target" "$work/corpus"
exit ${status:-0}
