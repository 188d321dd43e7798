#!/usr/bin/env bash
# Installs what is missing, builds build/tarqo and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/install-packages.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$root/build" --target tarqo >&2
exec "$root/build/tarqo" "$@"
