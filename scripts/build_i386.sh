#!/usr/bin/env bash
# build_i386.sh [64-bit program]: builds the 32-bit program (build-i386/src/app/zizorozav), which
# carries the 64-bit program (default: build/src/app/zizorozav) and starts it on a 64-bit system.
#
# The build runs in an i386 Debian 12 root made with debootstrap (multiarch cannot hold every
# development package of both architectures side by side), kept in ZZ_I386_ROOT between runs
# (default /var/cache/zizorozav/i386-bookworm). Needs root; idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program64=${1:-$root/build/src/app/zizorozav}
chroot_dir=${ZZ_I386_ROOT:-/var/cache/zizorozav/i386-bookworm}
mirror=${ZZ_DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" = 0 ] || exec sudo -E bash "$0" "$@"
[ -x "$program64" ] || { echo "build_i386.sh: no 64-bit program at $program64 (run scripts/build.sh first)" >&2; exit 1; }
command -v debootstrap >/dev/null || { apt-get update -qq; DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; }

if [ ! -f "$chroot_dir/.zz-ready" ]; then
  rm -rf "$chroot_dir"
  mkdir -p "$(dirname "$chroot_dir")"
  debootstrap --arch=i386 --variant=minbase bookworm "$chroot_dir" "$mirror" >/dev/null
  touch "$chroot_dir/.zz-ready"
fi

mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {  # bind HOST_PATH: the same path inside the root
  mkdir -p "$chroot_dir$1"
  mount --bind "$1" "$chroot_dir$1"
  mounts+=("$chroot_dir$1")
}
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

bind "$root"
program_dir=$(cd "$(dirname "$program64")" && pwd)
case "$program_dir" in "$root"/*) ;; *) bind "$program_dir" ;; esac
chroot "$chroot_dir" cmake -S "$root" -B "$root/build-i386" -G Ninja \
  -DZZ_WIN64_PROGRAM="$program_dir/$(basename "$program64")" >/dev/null
chroot "$chroot_dir" cmake --build "$root/build-i386" --target zizorozav -j"$(nproc)"

# To run the 32-bit program on this 64-bit machine, the i386 runtime packages of the libraries it
# loads come from the machine's own sources (multiarch holds runtime libraries side by side).
if [ "${ZZ_I386_RUNTIME:-1}" = 1 ]; then
  libs=$(chroot "$chroot_dir" ldd "$root/build-i386/src/app/zizorozav" | awk '/=>/ && $3 ~ /^\// {print $3}')
  runtime=""
  for lib in $libs /lib/ld-linux.so.2; do
    real=$(chroot "$chroot_dir" readlink -f "$lib")
    owner=$(chroot "$chroot_dir" dpkg -S "$real" 2>/dev/null || chroot "$chroot_dir" dpkg -S "${real#/usr}" 2>/dev/null \
      || chroot "$chroot_dir" dpkg -S "/usr$real" 2>/dev/null || true)
    owner=${owner%%: *}
    [ -n "$owner" ] && runtime="$runtime ${owner%%:*}:i386"
  done
  runtime=$(echo $runtime | tr ' ' '\n' | sort -u | tr '\n' ' ')
  have=$(dpkg-query -W -f='${Status}\n' $runtime 2>/dev/null | grep -c '^install ok installed$' || true)
  if [ "$have" != "$(echo $runtime | wc -w)" ]; then
    dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $runtime >/dev/null
  fi
fi
