#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/install-packages.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build"
cd "$root/build"
ctest -j"$(nproc)" --output-on-failure --timeout 900 "$@"
