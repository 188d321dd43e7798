#!/usr/bin/env bash
# Fuzzes one target with clang and libFuzzer for a while, growing its corpus.
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh snapshot_reader 600
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
secs=${2:-600}
scripts/install-packages.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARQO_FUZZ=ON -DTARQO_TESTS=OFF -DTARQO_BENCH=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz --target "fuzz_$target"
corpus="fuzz/$target/corpus"
mkdir -p "$corpus"
work=$(mktemp -d)
# New findings go to a scratch folder first; -merge keeps only inputs that add coverage.
build-fuzz/fuzz/$target/fuzz_$target -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 "$work" "$corpus" || status=$?
build-fuzz/fuzz/$target/fuzz_$target -merge=1 "$corpus" "$work" >/dev/null 2>&1 || true
rm -rf "$work"
exit ${status:-0}
