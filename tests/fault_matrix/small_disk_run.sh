#!/bin/sh
# Runs the launcher twice with its install root on a small tmpfs, inside the private mount
# namespace this script is started in (unshare -m --propagation private sh small_disk_run.sh ...):
#
#   small_disk_run.sh SIZE MOUNT_DIR SEED_DIR OUT_DIR
#
# SEED_DIR/BrelliumCalc (launcher, client, user files) is copied to MOUNT_DIR on a tmpfs of SIZE
# bytes; the launcher then starts twice (the faulted start and the next one) with the post-run
# pass switched off; the outcome is copied to OUT_DIR (outputs, exit statuses, df, the tmpfs
# without the executable; the first start's peak memory in KiB and its wall time in seconds,
# "%M %e" of GNU time, in first.time when /usr/bin/time exists). Exit status 42: the tmpfs could
# not be mounted.
size=$1
mnt=$2
seed=$3
out=$4
mount -t tmpfs -o "size=$size" tmpfs "$mnt" || exit 42
cp -a "$seed/." "$mnt/" || exit 43
export BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "%M %e" -o "$out/first.time" "$mnt/BrelliumCalc/brellium_launcher" >"$out/first.txt" 2>&1
else
  "$mnt/BrelliumCalc/brellium_launcher" >"$out/first.txt" 2>&1
fi
echo $? >"$out/first.status"
df -B1 --output=avail "$mnt" | tail -n 1 >"$out/avail_after_first.txt"
"$mnt/BrelliumCalc/brellium_launcher" >"$out/second.txt" 2>&1
echo $? >"$out/second.status"
rm -f "$mnt/BrelliumCalc/brellium_launcher"
mkdir -p "$out/mnt"
cp -a "$mnt/." "$out/mnt/"
umount "$mnt"
exit 0
