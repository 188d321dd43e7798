#!/bin/sh
# Median wall time of `tarqo version` and of /bin/true over 200 starts each,
# and their ratio. Usage: bench/startup.sh [build-dir]
set -e
build=${1:-build}
cmake --build "$build" --target startup_bench tarqo >/dev/null
"$build/bench/startup/startup_bench" --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ { gsub(/"/, "", $1); t[$1] = $3 }
    END {
      tr = t["BM_True/iterations:1/repeats:200/real_time_median"]
      tv = t["BM_TarqoVersion/iterations:1/repeats:200/real_time_median"]
      printf "median /bin/true:       %.3f ms\n", tr
      printf "median tarqo version:   %.3f ms\n", tv
      printf "ratio:                  %.1f\n", tv / tr
    }'
