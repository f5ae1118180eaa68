#!/bin/sh
# init of the live guest: the minimum of a live environment (kernel file
# systems, udev), then the job handed in on the disk with serial "e2ejob".
# The last lines on the serial console report the job's exit code and what
# stayed mounted; then the guest powers off.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# The initramfs hands over /proc, /sys, /dev and /run already mounted.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
mountpoint -q /run || mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
if [ -d /sys/firmware/efi/efivars ] && ! mountpoint -q /sys/firmware/efi/efivars; then
  mount -t efivarfs efivarfs /sys/firmware/efi/efivars
fi
exec </dev/console >/dev/console 2>&1
# A name that resolves, as a live system has one (sudo asks for it).
hostname localhost
echo "E2E-LIVE-UP"
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add
udevadm settle --timeout=60
mkdir -p /tmp/job
if tar -xf /dev/disk/by-id/virtio-e2ejob -C /tmp/job; then
  (cd /tmp/job && sh ./job.sh)
  rc=$?
else
  echo "no job disk"
  rc=99
fi
left_mounts=$(findmnt -rn -o TARGET | grep -c "^/mnt_grub_repair_")
left_dirs=$(ls -d /mnt_grub_repair_* 2>/dev/null | wc -l)
echo "E2E-JOB-DONE rc=$rc mounts_left=$left_mounts dirs_left=$left_dirs"
sync
echo o >/proc/sysrq-trigger
sleep 30
