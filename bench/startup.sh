#!/bin/sh
# Median wall time of `tarqo version`, `tarqo --help` and `tarqo env` (no
# configuration file) and of /bin/true over 200 starts each, their ratios,
# and the shared libraries that `tarqo version` loads.
# Usage: bench/startup.sh [build-dir]
set -e
build=${1:-build}
cmake --build "$build" --target startup_bench tarqo >/dev/null
"$build/bench/startup/startup_bench" --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/\/iterations.*/, "", $1); t[$1] = $3 }
    END {
      tr = t["BM_True"]
      printf "median /bin/true:       %.3f ms\n", tr
      printf "median tarqo version:   %.3f ms\n", t["BM_TarqoVersion"]
      printf "median tarqo --help:    %.3f ms\n", t["BM_TarqoHelp"]
      printf "median tarqo env:       %.3f ms\n", t["BM_TarqoEnv"]
      printf "ratio:                  %.1f\n", t["BM_TarqoVersion"] / tr
      printf "ratio --help:           %.1f\n", t["BM_TarqoHelp"] / tr
      printf "ratio env:              %.1f\n", t["BM_TarqoEnv"] / tr
    }'

# Every library the loader brings in, at start or opened later, for `version`
# in an empty home. The heavy ones must wait for a command that uses them.
home=$(mktemp -d)
libs=$(HOME=$home TMPDIR=$home LD_DEBUG=libs "$build/tarqo" version 2>&1 >/dev/null |
  sed -n 's/.*calling init: //p' | sed 's|.*/||' | sort -u)
rm -rf "$home"
echo "libraries loaded by tarqo version ($(echo "$libs" | wc -l)):" $libs
heavy=$(echo "$libs" | grep -E '^lib(archive|xml2|icu|protobuf|prometheus|gmp|curl|git2|ssl|crypto)' || true)
if [ -n "$heavy" ]; then
  echo "heavy libraries loaded by tarqo version:" $heavy
  exit 1
fi
echo "heavy libraries loaded by tarqo version: none"
