#!/usr/bin/env bash
# Checks scripts/corpus.sh on a throwaway tree: loose inputs folded into the archive,
# the archive the same bytes when nothing new comes, clashing names kept apart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/fuzz/t/corpus"
cp "$here/corpus.sh" "$tree/scripts/"
touch "$tree/fuzz/t/CMakeLists.txt"
corpus() { "$tree/scripts/corpus.sh" "$@" >/dev/null; }
fail() { echo "FAIL: $*" >&2; exit 1; }
members() { zstd -q -d -c "$tree/fuzz/t/corpus.tar.zst" | tar -t -f - | tr '\n' ' '; }
digest() { sha1sum <"$tree/fuzz/t/corpus.tar.zst"; }

printf 'b' >"$tree/fuzz/t/corpus/b"
printf 'a' >"$tree/fuzz/t/corpus/-a"
printf 'r' >"$tree/fuzz/t/corpus/regress_r"
touch -d '2001-02-03' "$tree/fuzz/t/corpus/"*
corpus fold
[[ ! -e "$tree/fuzz/t/corpus" ]] || fail "loose inputs left after fold"
[[ "$(members)" == "-a b regress_r " ]] || fail "members after fold: $(members)"
first=$(digest)

# Nothing new, whatever the times, modes and owners of the files it is rebuilt from.
mkdir "$tree/findings"
corpus unpack t "$tree/findings"
chmod 600 "$tree/findings/-a"
corpus merge t "$tree/findings"
[[ "$(digest)" == "$first" ]] || fail "archive changed without new inputs"
rm -f "$tree/fuzz/t/corpus.tar.zst"
(cd "$tree/findings" && umask 077 && corpus merge t "$tree/findings")
[[ "$(digest)" == "$first" ]] || fail "archive rebuilt from the same inputs differs"

# A finding and a loose input with a taken name but other bytes are both kept.
printf 'c' >"$tree/findings/c"
printf 'B' >"$tree/findings/b"
mkdir "$tree/fuzz/t/corpus"
printf 'A' >"$tree/fuzz/t/corpus/-a"
corpus merge t "$tree/findings"
want="-a -a.$(printf A | sha1sum | cut -c1-12) b b.$(printf B | sha1sum | cut -c1-12) c regress_r "
[[ "$(members)" == "$want" ]] || fail "members after merge: $(members)"
rm -rf "$tree/out"
corpus unpack t "$tree/out"
[[ "$(cat "$tree/out/b")" == b && "$(cat "$tree/out/c")" == c ]] || fail "unpacked contents"

# Unpacking shows loose inputs not yet merged beside the archive's.
mkdir "$tree/fuzz/t/corpus"
printf 'd' >"$tree/fuzz/t/corpus/d"
rm -rf "$tree/out"
corpus unpack t "$tree/out"
[[ "$(ls "$tree/out" | wc -l)" == 7 ]] || fail "unpacked $(ls "$tree/out" | tr '\n' ' ')"
echo "corpus.sh: ok"
