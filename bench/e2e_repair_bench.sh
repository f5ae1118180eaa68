#!/usr/bin/env bash
# Wall time of `grub-repair-cli repair --uefi` on the broken uefi-gpt image,
# measured inside the live guest, against plain_repair.sh (mount, binds,
# grub-install, fallback copy, grub-mkconfig, unmounts) on the same image in
# the same guest; plus grub-repair-cli's peak memory (/usr/bin/time -v).
# The image is broken again (no /boot/grub, empty ESP) before every round;
# the two repairs take turns so neither profits from a warmer cache alone.
#   sudo bench/e2e_repair_bench.sh [path/to/grub-repair-cli] [rounds]
# The window's peak memory during a repair is not measured here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

cli=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/src/cli/grub-repair-cli}
rounds=${2:-3}
e2e_require_root
e2e_require_tools qemu-system-x86_64
[ -x /usr/bin/time ] || e2e_skip "/usr/bin/time missing (apt-get install time)"
[ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"
[ -r "$OVMF_CODE" ] || e2e_skip "OVMF firmware not installed ($OVMF_CODE)"

e2e_run_dirs repair-bench
"$E2E_DIR/make_image.sh" uefi-gpt "$sysdir" "$work"
# shellcheck disable=SC1091
source "$work/layout.env"

e2e_stage_program "$cli" "$job" "$sysdir/tree"
e2e_stage_program /usr/bin/time "$job" "$sysdir/tree"
cp "$E2E_DIR/plain_repair.sh" "$job/"
cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
root=\${disk}$ROOT_PART esp=\${disk}$ESP_PART
export LD_LIBRARY_PATH=/tmp/job/lib
rebreak() {
  mkdir -p /mnt_rebreak
  mount "\$root" /mnt_rebreak && rm -rf /mnt_rebreak/boot/grub && umount /mnt_rebreak
  mount "\$esp" /mnt_rebreak && rm -rf /mnt_rebreak/EFI && umount /mnt_rebreak
  rmdir /mnt_rebreak
  sync; echo 3 >/proc/sys/vm/drop_caches
}
now() { date +%s.%N; }
i=0
while [ \$i -lt $rounds ]; do
  i=\$((i + 1))
  rebreak
  t0=\$(now)
  sh ./plain_repair.sh uefi-gpt $ROOT_PART $ESP_PART >/tmp/plain.log 2>&1 || { cat /tmp/plain.log; exit 1; }
  t1=\$(now)
  echo "E2E-BENCH plain seconds=\$(echo "\$t1 \$t0" | awk '{ printf "%.2f", \$1 - \$2 }')"
  rebreak
  t0=\$(now)
  ./bin/time -v -o /tmp/time.txt ./bin/grub-repair-cli repair --yes --uefi --root "\$root" --esp "\$esp" </dev/null >/tmp/cli.log 2>&1 ||
    { cat /tmp/cli.log; exit 1; }
  t1=\$(now)
  rss=\$(awk -F': ' '/Maximum resident set size/ { print \$2 }' /tmp/time.txt)
  echo "E2E-BENCH cli seconds=\$(echo "\$t1 \$t0" | awk '{ printf "%.2f", \$1 - \$2 }') maxrss_kb=\$rss"
done
JOB
log=$work/bench.log
E2E_LIVE_LIMIT=$((600 + rounds * 300)) "$E2E_DIR/live_run.sh" "$sysdir" "$work/disk.img" uefi "$job" "$log"

grep -a 'E2E-BENCH' "$log" | tr -d '\r' | awk '
  /plain/ { split($3, a, "="); p[np++] = a[2] }
  /cli/   { split($3, a, "="); c[nc++] = a[2]; split($4, b, "="); if (b[2] > rss) rss = b[2] }
  function median(v, n,   i, j, t) {
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
  }
  END {
    if (!np || !nc) { print "no measurements"; exit 1 }
    mp = median(p, np); mc = median(c, nc)
    printf "rounds: %d\nplain script (median): %.2f s\ngrub-repair-cli (median): %.2f s\nratio cli/plain: %.2f\ngrub-repair-cli peak RSS: %.1f MiB\n", np, mp, mc, mc / mp, rss / 1024
  }'
