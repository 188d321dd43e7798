#!/usr/bin/env bash
# Keeps each fuzz target's corpus as one archive, fuzz/<target>/corpus.tar.zst.
#   scripts/corpus.sh unpack <target> <dir>      archive and loose inputs into <dir>
#   scripts/corpus.sh merge <target> [<dir>...]  loose inputs and the files of <dir>s into the archive
#   scripts/corpus.sh fold                       merge for every target that has loose inputs
# Loose inputs are files in fuzz/<target>/corpus/ (how a branch adds a regression input);
# merge moves them into the archive and deletes them. Merging keeps every input already in
# the archive and every input it is given: narrowing findings down to those that add
# coverage is the fuzzer's job (scripts/fuzz.sh). Name regression inputs regress_<what>.
# The archive is rebuilt byte for byte from its inputs (sorted names, no owners, fixed
# times and modes) and only rewritten when its contents change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export LC_ALL=C
scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT

usage() {
  sed -n '2,4s/^# //p' "$0" >&2
  exit 2
}

target_dir() {
  local t=$1
  [[ -n "$t" && "$t" != */* && -f "$root/fuzz/$t/CMakeLists.txt" ]] || {
    echo "corpus.sh: no fuzz target '$t'" >&2
    exit 2
  }
  echo "$root/fuzz/$t"
}

# Regular files directly or deeper below $1, one per line with their paths.
inputs_of() { find "$1" -type f -print0 | sort -z; }

unpack() {
  local dir out=$2
  dir=$(target_dir "$1")
  mkdir -p "$out"
  if [[ -f "$dir/corpus.tar.zst" ]]; then
    zstd -q -d -c "$dir/corpus.tar.zst" | tar -x -C "$out" -f -
  fi
  if [[ -d "$dir/corpus" ]]; then
    while IFS= read -r -d '' f; do cp -- "$f" "$out/"; done < <(inputs_of "$dir/corpus")
  fi
}

# Digest and path of every regular file below $1, one "<sha1>  <path>" per line.
digests() { find "$1" -type f -print0 | sort -z | xargs -0 -r sha1sum --; }

# Inputs have plain names; sha1sum marks the digest of a name with a backslash or a newline.
plain() {
  [[ "$1" =~ ^[0-9a-f]{40}$ ]] || { echo "corpus.sh: odd file name: $2" >&2; exit 2; }
}

# Writes the tar of every file in folder $1 to standard output, the same bytes for the
# same files whatever their times, owners or modes on disk.
pack() {
  (cd "$1" && find . -maxdepth 1 -type f -printf '%P\0' | sort -z |
    tar -c -f - --format=gnu --no-recursion --verbatim-files-from --null -T - \
      --owner=0 --group=0 --numeric-owner --mtime=@0 --mode=u=rw,go=r)
}

merge() {
  local t=$1 dir stage before added=0
  shift
  dir=$(target_dir "$t")
  stage=$(mktemp -d)
  scratch+=("$stage")
  mkdir "$stage/in"
  if [[ -f "$dir/corpus.tar.zst" ]]; then
    zstd -q -d -c "$dir/corpus.tar.zst" | tar -x -C "$stage/in" -f -
  fi
  # Inputs are told apart by content: a different input under a taken name gets a
  # suffix from its digest, the same input under another name is still added.
  declare -A have=()
  local sum path name
  while read -r sum path; do
    plain "$sum" "$path"
    have[${path##*/}]=$sum
  done < <(digests "$stage/in")
  before=${#have[@]}
  local sources=()
  [[ -d "$dir/corpus" ]] && sources+=("$dir/corpus")
  sources+=("$@")
  for src in "${sources[@]}"; do
    [[ -d "$src" ]] || { echo "corpus.sh: no folder $src" >&2; exit 2; }
    while read -r sum path; do
      plain "$sum" "$path"
      name=${path##*/}
      if [[ -n "${have[$name]:-}" ]]; then
        [[ "${have[$name]}" == "$sum" ]] && continue
        name="$name.${sum:0:12}"
        [[ -z "${have[$name]:-}" ]] || continue
      fi
      cp -- "$path" "$stage/in/$name"
      have[$name]=$sum
      added=$((added + 1))
    done < <(digests "$src")
  done
  pack "$stage/in" >"$stage/new.tar"
  if [[ -f "$dir/corpus.tar.zst" ]] &&
    zstd -q -d -c "$dir/corpus.tar.zst" | cmp -s - "$stage/new.tar"; then
    echo "$t: $before inputs, unchanged"
  else
    zstd -q -19 -T1 --no-progress -c "$stage/new.tar" >"$stage/new.tar.zst"
    mv "$stage/new.tar.zst" "$dir/corpus.tar.zst"
    echo "$t: $((before + added)) inputs, $added added"
  fi
  if [[ -d "$dir/corpus" ]]; then
    rm -rf -- "$dir/corpus"
    echo "$t: loose inputs moved into the archive; commit the removal of fuzz/$t/corpus/"
  fi
}

cmd=${1:-}
shift || true
case "$cmd" in
  unpack)
    (($# == 2)) || usage
    unpack "$1" "$2"
    ;;
  merge)
    (($# >= 1)) || usage
    merge "$@"
    ;;
  fold)
    (($# == 0)) || usage
    for d in "$root"/fuzz/*/corpus; do
      [[ -d "$d" ]] || continue
      merge "$(basename "$(dirname "$d")")"
    done
    ;;
  *) usage ;;
esac
