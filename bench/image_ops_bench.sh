#!/usr/bin/env bash
# image_ops_bench.sh [TREE_MIB] [SEARCH_FILES] [RUNS]: the program's WIM capture and apply of one tree
# against wimlib-imagex capture/apply (LZX), and its image search against find with the same
# suffixes, timed with /usr/bin/time. Prints the best wall time and the best processor time (user and
# system) of each side and their ratios ours/theirs; on a busy machine the processor times say more.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/build/bench/image_ops_bench
mib=${1:-1024}
files=${2:-200000}
runs=${3:-5}
[ -x "$bench" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zz-image-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# "wall cpu" of one run.
seconds() {
  /usr/bin/time -f '%e %U %S' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/t"
}

# A tree like a system volume: many small files, some large ones, half of the bytes compressible.
python3 "$root/bench/system_tree.py" "$work/tree" "$mib"

declare -a ours_c theirs_c ours_a theirs_a
for r in $(seq "$runs"); do
  rm -f "$work/ours.wim" "$work/theirs.wim"
  ours_c+=("$(seconds "$bench" capture "$work/tree" "$work/ours.wim")")

  theirs_c+=("$(seconds wimlib-imagex capture "$work/tree" "$work/theirs.wim" bench --compress=LZX --no-acls)")
  rm -rf "$work/a" "$work/b"; mkdir "$work/a" "$work/b"
  ours_a+=("$(seconds "$bench" apply "$work/theirs.wim" "$work/a")")

  theirs_a+=("$(seconds wimlib-imagex apply "$work/theirs.wim" 1 "$work/b" --no-acls)")
done
diff -r "$work/tree" "$work/a" >/dev/null || { echo "applied tree differs" >&2; exit 1; }
rm -rf "$work/a" "$work/b" "$work/tree" "$work/ours.wim" "$work/theirs.wim"

# The search tree: files spread over nested folders, one in a hundred named like an image.
python3 - "$work/search" "$files" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    d = os.path.join(root, "d%02d" % (i % 40), "e%03d" % (i // 40 % 100), "f%d" % (i % 5))
    os.makedirs(d, exist_ok=True)
    ext = (".wim", ".esd", ".GHO")[i % 3] if i % 100 == 0 else ".dat"
    with open(os.path.join(d, "n%06d%s" % (i, ext)), "wb") as f:
        f.write(b"MSWIM\0\0\0" + bytes(24) if i % 200 == 0 else b"x")
PY
declare -a ours_s theirs_s
for r in $(seq "$runs"); do
  ours_s+=("$(seconds "$bench" search "$work/search")")
  theirs_s+=("$(seconds find "$work/search" -xdev -type f \( -iname '*.gho' -o -iname '*.wim' -o -iname '*.esd' \))")
done

# Best wall and best processor time of each side, and the ratios.
report() {
  python3 - "$@" <<'PY'
import sys
name, ours, theirs = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
def best(runs, i): return min(float(r.split(",")[i]) for r in runs)
for i, what in ((0, "wall"), (1, "cpu")):
    o, t = best(ours, i), best(theirs, i)
    print("%-8s %-4s ours %7.2f s  theirs %7.2f s  ratio %.3f" % (name, what, o, t, o / t if t else 0))
PY
}
report capture "$(printf '%s\n' "${ours_c[@]}" | tr ' ' , | xargs)" "$(printf '%s\n' "${theirs_c[@]}" | tr ' ' , | xargs)"
report apply "$(printf '%s\n' "${ours_a[@]}" | tr ' ' , | xargs)" "$(printf '%s\n' "${theirs_a[@]}" | tr ' ' , | xargs)"
report search "$(printf '%s\n' "${ours_s[@]}" | tr ' ' , | xargs)" "$(printf '%s\n' "${theirs_s[@]}" | tr ' ' , | xargs)"
echo "goals: capture and apply ratio at most 1.05; search ratio at most 1.0"
