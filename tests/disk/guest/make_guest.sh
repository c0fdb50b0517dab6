#!/bin/sh
# Debian 12's own kernel and a small initramfs for the real-USB boot test, in a cache folder.
# The kernel package is fetched with apt-get download and unpacked there, never installed.
# Usage: make_guest.sh CACHE_DIR; prints the kernel and the initramfs paths on two lines.
set -eu
cache=$1
busybox=/bin/busybox
mkdir -p "$cache"
cd "$cache"
# One run at a time: tests running side by side ask for the guest at once.
exec 9>"$cache/.lock"
flock 9
pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')
[ -n "$pkg" ] || { echo "no kernel package in the apt lists" >&2; exit 1; }
if [ ! -e "$pkg/done" ]; then
  rm -rf "$pkg" && mkdir "$pkg"
  (cd "$pkg" && apt-get -q download "$pkg" >&2 && dpkg-deb -x ./*.deb root && rm -f ./*.deb)
  version=$(ls "$pkg/root/lib/modules")
  "$busybox" depmod -b "$cache/$pkg/root" "$version"
  touch "$pkg/done"
fi
version=$(ls "$pkg/root/lib/modules")
modules="$pkg/root/lib/modules/$version"

# What the initramfs needs to reach the host's tree: virtio, 9p and overlay, dependencies first.
order=""
add() {
  local line dep path
  line=$(grep -E "(^|/)$1\.ko:" "$modules/modules.dep")
  for dep in ${line#*:}; do
    case " $order " in *" $dep "*) ;; *) add "$(basename "$dep" .ko)" ;; esac
  done
  path=${line%%:*}
  case " $order " in *" $path "*) ;; *) order="$order $path" ;; esac
}
for m in virtio_pci 9pnet_virtio 9p overlay; do add "$m"; done

tree="$pkg/initramfs"
rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/modules"
cp "$busybox" "$tree/bin/busybox"
: > "$tree/modules.list"
for path in $order; do
  cp "$modules/$path" "$tree/modules/"
  echo "/modules/$(basename "$path")" >> "$tree/modules.list"
done
cp "$(dirname "$0")/guest_init.sh" "$tree/init"
chmod 755 "$tree/init"
# Renamed into place whole: a guest starting meanwhile reads the previous one.
(cd "$tree" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$pkg/initramfs.cpio.new"
mv "$pkg/initramfs.cpio.new" "$pkg/initramfs.cpio"
echo "$cache/$pkg/root/boot/vmlinuz-$version"
echo "$cache/$pkg/initramfs.cpio"
