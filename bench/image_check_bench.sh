#!/usr/bin/env bash
# image_check_bench.sh [TREE_MIB] [RUNS] [KINDS]: what the check before a restore's format costs. A tree
# like a system volume (default 3800 MiB of files, half of the bytes compressible, which makes an LZX
# WIM of about 2 GiB) is captured by wimlib-imagex as each of KINDS ("wim": LZX, "esd": solid LZMS,
# whose capture takes long; default "wim"); for each, the program's check (every resource read and its
# hash matched, the files' room counted) and its apply onto a folder are timed with /usr/bin/time. Prints the image's size and the median wall and processor times (user and system) of
# both, and the check's share of a restore (check / (check + apply)). The image is read from the page
# cache as a restore right after a download or copy reads it; a cold disk adds its read time to both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/build/bench/image_ops_bench
mib=${1:-3800}
runs=${2:-3}
kinds=${3:-wim}
[ -x "$bench" ] || { echo "build first: bash scripts/build.sh build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zz-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# "wall,cpu" of one run.
seconds() {
  /usr/bin/time -f '%e %U %S' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%s,%.2f\n", $1, $2 + $3 }' "$work/t"
}

median() {
  python3 -c 'import statistics,sys; i=int(sys.argv[1]); print("%.2f" % statistics.median(float(r.split(",")[i]) for r in sys.argv[2:]))' "$@"
}

python3 "$root/bench/system_tree.py" "$work/tree" "$mib"
for kind in $kinds; do
  case $kind in
    wim) wimlib-imagex capture "$work/tree" "$work/image.wim" bench --compress=LZX --no-acls >/dev/null ;;
    esd) wimlib-imagex capture "$work/tree" "$work/image.esd" bench --solid --no-acls >/dev/null ;;
    *) echo "unknown kind $kind" >&2; exit 2 ;;
  esac
done
rm -rf "$work/tree"

for kind in $kinds; do
  image=image.$kind
  declare -a check=() apply=()
  for r in $(seq "$runs"); do
    check+=("$(seconds "$bench" check "$work/$image" "$work")")
    rm -rf "$work/a" && mkdir "$work/a"
    apply+=("$(seconds "$bench" apply "$work/$image" "$work/a")")
  done
  rm -rf "$work/a"
  bytes=$(stat -c %s "$work/$image")
  cw=$(median 0 "${check[@]}") cc=$(median 1 "${check[@]}") aw=$(median 0 "${apply[@]}") ac=$(median 1 "${apply[@]}")
  printf '%s  %.2f GiB of %d MiB of files, %d runs (medians)\n' "$image" "$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')" "$mib" "$runs"
  printf '  check  wall %7.2f s  cpu %7.2f s\n  apply  wall %7.2f s  cpu %7.2f s\n' "$cw" "$cc" "$aw" "$ac"
  python3 -c 'import sys; c,a=map(float,sys.argv[1:]); print("  the check adds %.0f%% to the apply, %.0f%% of the whole restore" % (100*c/a if a else 0, 100*c/(c+a) if c+a else 0))' "$cw" "$aw"
done
