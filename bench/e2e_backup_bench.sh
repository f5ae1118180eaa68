#!/usr/bin/env bash
# What the backup set adds to a repair: `grub-repair-cli repair --uefi` on
# the uefi-gpt image with its backup (the default) and with --no-backup,
# taking turns in one live guest, the image broken again (no /boot/grub,
# empty ESP, no backup sets) and the page cache dropped before every run.
# Also the backup's own time as the run logs it (making the set before the
# first write, and comparing after the repair).
#   sudo bench/e2e_backup_bench.sh [path/to/grub-repair-cli] [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

cli=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/src/cli/grub-repair-cli}
rounds=${2:-2}
e2e_require_root
e2e_require_tools qemu-system-x86_64
[ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"
[ -r "$OVMF_CODE" ] || e2e_skip "OVMF firmware not installed ($OVMF_CODE)"

e2e_run_dirs backup-bench
"$E2E_DIR/make_image.sh" uefi-gpt "$sysdir" "$work"
# shellcheck disable=SC1091
source "$work/layout.env"

e2e_stage_program "$cli" "$job" "$sysdir/tree"
cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
root=\${disk}$ROOT_PART esp=\${disk}$ESP_PART
export LD_LIBRARY_PATH=/tmp/job/lib
rebreak() {
  mkdir -p /mnt_rebreak
  mount "\$root" /mnt_rebreak && rm -rf /mnt_rebreak/boot/grub /mnt_rebreak/var/backups/grub-repair && umount /mnt_rebreak
  mount "\$esp" /mnt_rebreak && rm -rf /mnt_rebreak/EFI && umount /mnt_rebreak
  rmdir /mnt_rebreak
  sync; echo 3 >/proc/sys/vm/drop_caches
}
now() { date +%s.%N; }
run() {
  kind=\$1; shift
  rebreak
  t0=\$(now)
  ./bin/grub-repair-cli repair --yes --uefi --root "\$root" --esp "\$esp" "\$@" </dev/null >/tmp/cli.log 2>&1 ||
    { cat /tmp/cli.log; exit 1; }
  t1=\$(now)
  made=\$(sed -n 's/.*备份完成: .*用时 \([0-9.]*\) 秒.*/\1/p' /tmp/cli.log)
  compared=\$(sed -n 's/.*比较用时 \([0-9.]*\) 秒.*/\1/p' /tmp/cli.log)
  echo "E2E-BENCH \$kind seconds=\$(echo "\$t1 \$t0" | awk '{ printf "%.2f", \$1 - \$2 }') backup=\${made:-0} compare=\${compared:-0}"
}
i=0
while [ \$i -lt $rounds ]; do
  i=\$((i + 1))
  run with-backup
  run no-backup --no-backup
done
JOB
log=$work/bench.log
E2E_LIVE_LIMIT=$((600 + rounds * 600)) "$E2E_DIR/live_run.sh" "$sysdir" "$work/disk.img" uefi "$job" "$log"

grep -a 'E2E-BENCH' "$log" | tr -d '\r' | tee /dev/stderr | awk '
  function val(field,   a) { split(field, a, "="); return a[2] }
  /with-backup/ { w[nw++] = val($3); b[nb++] = val($4) + val($5) }
  /no-backup/   { n[nn++] = val($3) }
  function median(v, k,   i, j, t) {
    for (i = 0; i < k; i++) for (j = i + 1; j < k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return k % 2 ? v[int(k / 2)] : (v[k / 2 - 1] + v[k / 2]) / 2
  }
  END {
    if (!nw || !nn) { print "no measurements"; exit 1 }
    mw = median(w, nw); mn = median(n, nn); mb = median(b, nb)
    printf "rounds: %d\nrepair with backup (median): %.2f s\nrepair --no-backup (median): %.2f s\n", nw, mw, mn
    printf "backup time as logged (make + compare, median): %.2f s = %.1f%% of the repair without backup\n", mb, 100 * mb / mn
    printf "difference of the medians: %+.1f%%\n", 100 * (mw - mn) / mn
  }'
