#!/usr/bin/env bash
# reap_test_leftovers.sh DIR [RUN]: ends what a test run left behind, so that a test that died mid-way
# cannot keep the run, or the machine, waiting: every process carrying the run's mark (RUN is one of
# the words of $ZZ_TEST_RUN in its environment, which everything the run starts inherits), every
# process naming DIR, the run's private $TMPDIR, or a path below it (drivers and helpers started with
# an environment of their own), then the mounts below DIR and the loop devices over its files.
# Nothing else is touched: a program of the same build started outside the run, another run's tests, a
# path that merely begins with DIR's name. Drivers of user-space mounts go with the rest at once:
# killing one frees every call waiting on its mount, where unmounting a stopped one would wait too.
# Only /proc's own files are read here, never anything on a test's mounts.
set -uo pipefail
dir=${1:?usage: reap_test_leftovers.sh DIR [RUN]}
run=${2:-}
[ -d "$dir" ] || exit 0
dir=$(cd "$dir" && pwd -P)
case "$run" in *[!A-Za-z0-9]*)
  echo "reap_test_leftovers: the run's mark must be letters and digits: $run" >&2
  exit 2
  ;;
esac

# This script and the shells that called it carry the mark too.
spared=" "
p=$$
while [ -n "$p" ] && [ "$p" -gt 1 ]; do
  spared+="$p "
  p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
done

# names_dir ARG...: whether an argument names DIR itself or a path below it.
names_dir() {
  local a
  for a; do
    while [[ $a == *"$dir"* ]]; do
      a=${a#*"$dir"}
      [[ -z $a || $a == /* ]] && return 0
    done
  done
  return 1
}

# running PID: whether the process exists and has not ended (a zombie has).
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The run's processes now. Each search runs to its end first, so its own processes are gone when the
# list is read.
scan() {
  local found pid args me=$BASHPID
  found=$(
    [ -n "$run" ] && grep -lsaz -E "^ZZ_TEST_RUN=(.* )?$run( .*)?\$" /proc/[0-9]*/environ
    grep -lsaF -- "$dir" /proc/[0-9]*/cmdline | sed 's/$/ named/'
  )
  while read -r path how; do
    pid=${path#/proc/}
    pid=${pid%%/*}
    [ -n "$pid" ] && [ "$pid" != "$me" ] || continue
    [[ $spared == *" $pid "* ]] && continue
    if [ "$how" = named ]; then
      { mapfile -d "" args <"/proc/$pid/cmdline"; } 2>/dev/null || continue
      names_dir "${args[@]}" || continue
    fi
    # Not those that have ended already and only wait to be collected.
    running "$pid" && echo "$pid"
  done <<<"$found" | sort -un
}

# A process forked by one of them just before it ended shows up in the next look; one stuck for good
# (waiting on a device) is not waited for again.
killed=" "
for _ in 1 2 3 4 5; do
  pids=()
  fresh=0
  for pid in $(scan); do
    pids+=("$pid")
    [[ $killed == *" $pid "* ]] || fresh=1
  done
  [ "$fresh" = 1 ] || break
  echo "reap_test_leftovers: ending ${#pids[@]} process(es) of the run (files below $dir):"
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
  killed+="${pids[*]} "
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}"; do
      running "$pid" && alive=1
    done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for ns in "${held[@]}"; do exec {ns}<&-; done
done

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
