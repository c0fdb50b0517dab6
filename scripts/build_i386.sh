#!/usr/bin/env bash
# build_i386.sh [64-bit program]: builds the 32-bit program, which carries the 64-bit program
# (default: build/src/app/zizorozav) and starts it on a 64-bit system. The result is copied to
# build-i386/src/app/zizorozav in the checkout, owned by the checkout's owner.
#
# The build runs in an i386 Debian 12 root made with debootstrap (multiarch cannot hold every
# development package of both architectures side by side), kept in ZZ_I386_ROOT between runs
# (default /var/cache/zizorozav/i386-bookworm), in a build folder of the root's own, with the
# checkout mounted read-only. Needs root and a kernel that runs 32-bit programs; idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program64=${1:-$root/build/src/app/zizorozav}
chroot_dir=${ZZ_I386_ROOT:-/var/cache/zizorozav/i386-bookworm}
mirror=${ZZ_DEBIAN_MIRROR:-http://deb.debian.org/debian}
made_mark=.zz-made-by-build_i386  # the root is ours to delete only with this mark

[ "$(id -u)" = 0 ] || exec sudo -E bash "$0" "$@"
[ -x "$program64" ] || { echo "build_i386.sh: no 64-bit program at $program64 (run scripts/build.sh first)" >&2; exit 1; }
for tool in debootstrap arch-test; do
  command -v $tool >/dev/null || { echo "build_i386.sh: $tool is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
if ! reason=$(bash "$root/scripts/i386_support.sh"); then
  echo "build_i386.sh: $reason" >&2
  exit 1
fi
case "$chroot_dir" in /*) ;; *) echo "build_i386.sh: ZZ_I386_ROOT must be an absolute path" >&2; exit 1 ;; esac

mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
  mounts=()
}
trap cleanup EXIT

# A root left half made by an interrupted run is made again, but only one this script made.
if [ ! -f "$chroot_dir/.zz-ready" ]; then
  if [ -e "$chroot_dir" ]; then
    if [ ! -f "$chroot_dir/$made_mark" ]; then
      echo "build_i386.sh: $chroot_dir exists and was not made by this script; remove it or set ZZ_I386_ROOT" >&2
      exit 1
    fi
    if grep -q " $chroot_dir/" /proc/self/mountinfo; then
      echo "build_i386.sh: something is still mounted below $chroot_dir; not removing it" >&2
      exit 1
    fi
    rm -rf --one-file-system "$chroot_dir"
  fi
  mkdir -p "$chroot_dir"
  touch "$chroot_dir/$made_mark"
  log=$(mktemp)
  echo "build_i386.sh: making the i386 Debian 12 root in $chroot_dir"
  if ! debootstrap --arch=i386 --variant=minbase bookworm "$chroot_dir" "$mirror" >"$log" 2>&1; then
    echo "build_i386.sh: debootstrap failed:" >&2
    tail -n 20 "$log" >&2
    [ -f "$chroot_dir/debootstrap/debootstrap.log" ] && tail -n 20 "$chroot_dir/debootstrap/debootstrap.log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  touch "$chroot_dir/.zz-ready"
fi

mount -t proc proc "$chroot_dir/proc"
mounts+=("$chroot_dir/proc")
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true

# The build packages of the project's list (the part before the test tools).
packages=$(awk '/^# Test/{exit} !/^#/ && NF {print $1}' "$root/scripts/packages.txt" | tr '\n' ' ')
installed=$(chroot "$chroot_dir" dpkg-query -W -f='${Status}\n' $packages 2>/dev/null | grep -c '^install ok installed$' || true)
if [ "$installed" != "$(echo $packages | wc -w)" ]; then
  chroot "$chroot_dir" apt-get update -qq
  chroot "$chroot_dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $packages >/dev/null
fi

# bind_ro HOST_PATH: the same path inside the root, read-only.
bind_ro() {
  mkdir -p "$chroot_dir$1"
  mount --bind "$1" "$chroot_dir$1"
  mounts+=("$chroot_dir$1")
  mount -o remount,bind,ro "$chroot_dir$1"
}
bind_ro "$root"
program_dir=$(cd "$(dirname "$program64")" && pwd)
case "$program_dir" in "$root"/*) ;; *) bind_ro "$program_dir" ;; esac
# Inside the root, one build folder for each checkout: CMake refuses a build folder made from another
# source folder (a second clone, CI's fresh clone beside the user's).
build_dir=/var/tmp/zizorozav-build/$(printf '%s' "$root" | sha256sum | cut -c1-16)
chroot "$chroot_dir" cmake -S "$root" -B "$build_dir" -G Ninja \
  -DZZ_WIN64_PROGRAM="$program_dir/$(basename "$program64")" >/dev/null
chroot "$chroot_dir" cmake --build "$build_dir" --target zizorozav -j"$(nproc)"

# The result goes to the checkout as its owner's file, so a later build as that user is not stopped.
owner=$(stat -c %u:%g "$root")
out="$root/build-i386/src/app"
install -d -o "${owner%:*}" -g "${owner#*:}" "$root/build-i386" "$root/build-i386/src" "$out"
install -o "${owner%:*}" -g "${owner#*:}" -m 0755 "$chroot_dir$build_dir/src/app/zizorozav" "$out/zizorozav"
cleanup

# To run the 32-bit program on this 64-bit machine, the i386 runtime packages of the libraries it
# loads come from the machine's own sources (multiarch holds runtime libraries side by side).
if [ "${ZZ_I386_RUNTIME:-1}" = 1 ]; then
  libs=$(chroot "$chroot_dir" ldd "$build_dir/src/app/zizorozav" | awk '/=>/ && $3 ~ /^\// {print $3}')
  # libcurl is loaded by the first download, so ldd does not list it.
  libs="$libs $(chroot "$chroot_dir" ldconfig -p | awk '$1 == "libcurl.so.4" {print $NF; exit}')"
  runtime=""
  for lib in $libs /lib/ld-linux.so.2; do
    real=$(chroot "$chroot_dir" readlink -f "$lib")
    pkg=$(chroot "$chroot_dir" dpkg -S "$real" 2>/dev/null || chroot "$chroot_dir" dpkg -S "${real#/usr}" 2>/dev/null \
      || chroot "$chroot_dir" dpkg -S "/usr$real" 2>/dev/null || true)
    pkg=${pkg%%: *}
    [ -n "$pkg" ] && runtime="$runtime ${pkg%%:*}:i386"
  done
  runtime=$(echo $runtime | tr ' ' '\n' | sort -u | tr '\n' ' ')
  have=$(dpkg-query -W -f='${Status}\n' $runtime 2>/dev/null | grep -c '^install ok installed$' || true)
  if [ "$have" != "$(echo $runtime | wc -w)" ]; then
    dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $runtime >/dev/null
  fi
fi
echo "build_i386.sh: $out/zizorozav"
