#!/usr/bin/env bash
# Builds the tests with sanitizers and runs them with CTest.
#   scripts/sanitize.sh [address|thread] [CTEST ARGS...]   e.g. scripts/sanitize.sh address -R json
# address: AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, in build-asan/.
# thread:  ThreadSanitizer, in build-tsan/.
# JOBS (default 4) bounds the build and the tests run at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-address}
case $kind in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: scripts/sanitize.sh [address|thread] [ctest arguments...]" >&2; exit 2 ;;
esac
(($#)) && shift
jobs=${JOBS:-4}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
"$root/scripts/install-packages.sh"
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARQO_SANITIZE="$kind" \
  -DTARQO_BENCH=OFF -DTARQO_FUZZ=OFF -DTARQO_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$root/$dir" -j"$jobs"
# The command tests hand these on to the tarqo processes they start.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1:check_initialization_order=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$root/$dir"
ctest -j"$jobs" --output-on-failure --timeout 1800 "$@"
