#!/usr/bin/env bash
# reap_test_leftovers.sh DIR [BUILD]: ends what tests left behind below DIR (their private $TMPDIR) and
# any process still running a program from BUILD (a test binary or its fork), so that a
# test that died mid-way cannot keep the run, or the machine, waiting. Drivers of user-space mounts go
# first: killing one frees every call waiting on its mount, where unmounting a stopped one would wait
# too. Only /proc's own files are read here, never anything on a test's mounts.
set -uo pipefail
dir=${1:?usage: reap_test_leftovers.sh DIR [BUILD]}
build=${2:-}
[ -d "$dir" ] || exit 0
dir=$(cd "$dir" && pwd -P)
[ -n "$build" ] && build=$(cd "$build" && pwd -P)
self=$$

# Processes whose command line names DIR: mount drivers, QEMU, aria2c, holders the tests started.
# The search runs to its end first, so its own processes are gone when the list is read.
found=$(
  grep -lsF -- "$dir" /proc/[0-9]*/cmdline
  [ -n "$build" ] && find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$build/*" 2>/dev/null
)
pids=()
for pid in $(echo "$found" | cut -d/ -f3 | sort -un); do
  [ "$pid" != "$self" ] && [ -e "/proc/$pid" ] && pids+=("$pid")
done
if [ ${#pids[@]} -gt 0 ]; then
  echo "reap_test_leftovers: ending ${#pids[@]} process(es) left below $dir:"
  ps -o pid=,stat=,wchan:24=,args= -p "$(IFS=,; echo "${pids[*]}")" 2>/dev/null | cut -c1-200
  # Their mount namespaces are held open until they have ended: a block-device FUSE driver that is
  # the last process of its namespace would unmount its own volume as it dies and wait for ever for
  # its own answer.
  held=()
  for pid in "${pids[@]}"; do
    { exec {ns}<"/proc/$pid/ns/mnt"; } 2>/dev/null && held+=("$ns")
  done
  kill -CONT "${pids[@]}" 2>/dev/null
  kill -KILL "${pids[@]}" 2>/dev/null
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do
      state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) && [ "$state" != Z ] && alive=1
    done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for ns in "${held[@]}"; do exec {ns}<&-; done
fi

# Mounts below DIR, deepest first, detached without asking their file systems.
mapfile -t mounts < <(awk -v d="$dir" '{ gsub(/\\040/, " ", $5); if (index($5, d "/") == 1) print $5 }' \
  /proc/self/mountinfo | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)
for m in "${mounts[@]}"; do
  echo "reap_test_leftovers: detaching $m"
  umount -l -c "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
done

# Loop devices backed by files below DIR.
while read -r dev back; do
  case "$back" in "$dir"/*)
    echo "reap_test_leftovers: detaching $dev ($back)"
    losetup -d "$dev" 2>/dev/null || true
    ;;
  esac
done < <(losetup -l -n -O NAME,BACK-FILE 2>/dev/null)

rm -rf --one-file-system "$dir" 2>/dev/null || true
exit 0
