#!/bin/busybox sh
# The guest's first process: the host's tree (shared read-only over 9p) under a tmpfs overlay
# becomes the root, the test's folder (shared writable) appears at /zzwork, and the run script there
# runs; its output goes to guest.out and its exit code to guest.rc in that folder, then the guest
# powers off.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.list); do insmod "$m"; done
for word in $(cat /proc/cmdline); do
  case "$word" in
    zz.modules=*) modules=${word#zz.modules=} ;;
  esac
done
mkdir -p /host /upper /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host
mount -t tmpfs -o size=75% tmpfs /upper
mkdir -p /upper/u /upper/w
mount -t overlay -o lowerdir=/host,upperdir=/upper/u,workdir=/upper/w overlay /newroot
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t devtmpfs dev /newroot/dev
mkdir -p /newroot/zzwork /lib/modules /keep
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work /newroot/zzwork
# Fresh /tmp and /run as on a booted system; folders the host named in keep.list (its checkout and build
# folder, which may lie below /tmp) are carried over them.
n=0
if [ -f /newroot/zzwork/keep.list ]; then
  while IFS= read -r p; do
    [ -d "/newroot$p" ] || continue
    n=$((n + 1))
    mkdir -p "/keep/$n"
    mount -o bind "/newroot$p" "/keep/$n"
    echo "$p" > "/keep/$n.path"
  done < /newroot/zzwork/keep.list
fi
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
i=1
while [ "$i" -le "$n" ]; do
  p=$(cat "/keep/$i.path")
  mkdir -p "/newroot$p"
  mount -o move "/keep/$i" "/newroot$p"
  i=$((i + 1))
done
mount --bind "/host$modules" /lib/modules
for m in xhci-pci usb-storage uas sd_mod vfat nls_utf8 nls_ascii nls_cp437 nls_iso8859-1 loop fuse; do modprobe "$m"; done
# When the host's time for the guest runs out it asks for every task's state and kernel stack, so a
# guest that hangs says where.
(
  while [ ! -e /newroot/zzwork/dump.request ]; do sleep 1; done
  for t in /proc/[0-9]*/task/[0-9]*; do
    state=$(grep State: "$t/status")
    # Kernel threads (no command line) only when blocked.
    [ -n "$(head -c 1 "${t%/task/*}/cmdline")" ] || case "$state" in *"(disk sleep)"*) ;; *) continue ;; esac
    echo "== ${t#/proc/} $(cat "$t/comm") $state wchan=$(cat "$t/wchan")"
    cat "$t/stack"
  done > /newroot/zzwork/guest.dump.part 2>&1
  mv /newroot/zzwork/guest.dump.part /newroot/zzwork/guest.dump
) &
echo "zz-guest: running"
chroot /newroot /bin/sh /zzwork/guest_run.sh > /newroot/zzwork/guest.out 2>&1
echo $? > /newroot/zzwork/guest.rc
sync
echo "zz-guest: done"
poweroff -f
