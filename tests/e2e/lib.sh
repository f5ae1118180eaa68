# Shared helpers of the virtual-machine boot tests. Sourced, not run.
#
# Exit code 77 means "skipped" to ctest; every skip prints its reason first.

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_CACHE_DIR="${E2E_CACHE_DIR:-/var/cache/grub-repair-e2e}"
E2E_WORK_DIR="${E2E_WORK_DIR:-/var/tmp/grub-repair-e2e}"
E2E_SUITE=bookworm
E2E_SKIP=77
export MTOOLS_SKIP_CHECK=1

# Packages of the one installed system every boot and package test uses
# (the live guest runs a copy of the same system). A superset, so that one
# cached tarball serves all of them:
# - the kernel, GRUB for BIOS and both UEFI widths (grub-efi-ia32-bin for
#   32-bit firmware), initramfs-tools and the basics of a booting system;
# - the encrypted and Btrfs layouts need the tools of such a system: its
#   initramfs asks for the passphrase and activates the volume group, and
#   the live guest builds those disks with them;
# - the Secure Boot chain: shim and the signed GRUB (the kernel of
#   linux-image-amd64 is signed already);
# - os-prober and ntfs-3g, which look for another system (Windows) beside
#   this one.
E2E_PACKAGES=(
  linux-image-amd64 grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub2-common
  initramfs-tools udev sudo util-linux systemd-sysv e2fsprogs kmod
  cryptsetup cryptsetup-initramfs lvm2 btrfs-progs
  shim-signed grub-efi-amd64-signed
  os-prober ntfs-3g
)

OVMF_CODE=/usr/share/OVMF/OVMF_CODE_4M.fd
OVMF_VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
# Secure Boot enforced, Microsoft's keys enrolled (needs SMM in the machine).
OVMF_SB_CODE=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
OVMF_SB_VARS=/usr/share/OVMF/OVMF_VARS_4M.ms.fd
# 32-bit UEFI (ovmf-ia32): Debian builds it only with Secure Boot support,
# which needs SMM; its variables hold no keys, so nothing is enforced.
OVMF32_CODE=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
OVMF32_VARS=/usr/share/OVMF/OVMF32_VARS_4M.fd

# Every line carries the seconds since the test began (the first script of
# a run sets the start; the scripts it calls inherit it), so a slow step
# shows in the log.
export E2E_T0=${E2E_T0:-$(date +%s)}
e2e_log() { printf '[e2e %4ss] %s\n' "$(($(date +%s) - E2E_T0))" "$*" >&2; }
e2e_fail() { printf '[e2e] FAIL: %s\n' "$*" >&2; exit 1; }
e2e_skip() { printf '[e2e] SKIP: %s\n' "$*" >&2; exit "$E2E_SKIP"; }

# Cleanup actions run in reverse order of registration on every exit.
_E2E_CLEANUPS=()
e2e_on_exit() { _E2E_CLEANUPS+=("$1"); }
_e2e_run_cleanups() {
  local rc=$? i
  for ((i = ${#_E2E_CLEANUPS[@]} - 1; i >= 0; i--)); do
    eval "${_E2E_CLEANUPS[i]}" || true
  done
  exit "$rc"
}
# A QEMU still running when the script ends (failure, signal) is stopped.
_E2E_QEMU_PID=
_E2E_SERIAL_READER=
e2e_on_exit '[ -z "$_E2E_SERIAL_READER" ] || { kill "$_E2E_SERIAL_READER"; wait "$_E2E_SERIAL_READER"; } 2>/dev/null'
e2e_on_exit '[ -z "$_E2E_QEMU_PID" ] || { kill "$_E2E_QEMU_PID"; wait "$_E2E_QEMU_PID"; } 2>/dev/null'
trap _e2e_run_cleanups EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

e2e_require_root() {
  [ "$(id -u)" -eq 0 ] || e2e_skip "needs root (debootstrap, chroot of the test system)"
}

# Cache key of the test system: a new package list makes a new system.
e2e_system_key() {
  { echo "$E2E_SUITE"; printf '%s\n' "${E2E_PACKAGES[@]}"; } | sha256sum | cut -c1-12
}

# The directories of one test run: $sysdir, the test system (made on the
# first run, prepare_system.sh); the serial logs in $logdir,
# $E2E_LOG_DIR/NAME (default ./e2e-logs/NAME, emptied first); a work
# directory $work, $E2E_WORK_DIR/run-NAME.*, that is TMPDIR for all the run
# makes, removed on exit, and holds the owner's process id (prepare_system.sh
# removes it when that process was killed outright); and $job, an empty
# directory in it for the live guest's job.
e2e_run_dirs() {
  local name=$1
  sysdir=$("$E2E_DIR/prepare_system.sh" | tail -n1)
  logdir=${E2E_LOG_DIR:-$PWD/e2e-logs}/$name
  rm -rf "$logdir"; mkdir -p "$logdir"
  mkdir -p "$E2E_WORK_DIR"
  work=$(mktemp -d "$E2E_WORK_DIR/run-$name.XXXXXX")
  e2e_on_exit "rm -rf '$work'"
  echo $$ >"$work/owner.pid"
  export TMPDIR=$work
  job=$work/job
  mkdir "$job"
}

e2e_require_tools() {
  local t missing=()
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
  [ ${#missing[@]} -eq 0 ] || e2e_skip "missing tools: ${missing[*]}"
}

# The first Debian mirror named in this machine's apt sources (one-line
# sources.list entries or deb822 .sources files), for the suite we build.
e2e_apt_mirror() {
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:\/\//) { print $i; exit } }' "$f" |
          grep -v -- '-security' | head -n1)
    [ -n "$uri" ] && { echo "${uri%/}"; return 0; }
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    uri=$(awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' "$f" |
          grep -E '^https?://' | grep -v -- '-security' | head -n1)
    [ -n "$uri" ] && { echo "${uri%/}"; return 0; }
  done
  return 1
}

# Software emulation unless this machine offers KVM that runs ordinary
# guests (kvm_pvm, KVM inside a virtual machine without hardware
# virtualization, starts neither SeaBIOS nor OVMF nor a stock kernel).
e2e_qemu_accel() {
  if [ -w /dev/kvm ] && [ ! -e /sys/module/kvm_pvm ]; then echo "-accel kvm -cpu host"; else echo "-accel tcg"; fi
}

# A digest of a disk image file that changes with any byte of it, reading
# only its data: the holes of a sparse image (most of it) are skipped, and
# the list of data stretches is part of what is digested.
e2e_image_digest() {
  perl -e '
    use strict;
    open(my $f, "<", $ARGV[0]) or die "$ARGV[0]: $!\n";
    binmode STDOUT;
    my ($size, $pos) = (-s $f, 0);
    while ($pos < $size) {
      my $data = sysseek($f, $pos, 3);   # SEEK_DATA; none left: undef
      last unless defined $data;
      my $hole = sysseek($f, $data, 4);  # SEEK_HOLE
      print "data $data $hole\n";
      sysseek($f, $data, 0) or die "seek: $!\n";
      for (my $left = $hole - $data; $left > 0;) {
        my $n = sysread($f, my $buf, $left < 4194304 ? $left : 4194304);
        die "read $ARGV[0]: $!\n" unless $n;
        print $buf;
        $left -= $n;
      }
      $pos = $hole;
    }
    print "size $size\n";' "$1" | sha256sum | cut -d' ' -f1
}

# The repair the boot report suggests for the missing boot loader of the
# system on ROOT (a partition device): the command of the first
# no_bios_boot_code or no_efi_loader finding that names that root. FILE is
# the report as `report --json` writes it (one key a line); nothing is
# printed when no such finding is there. Usage: e2e_report_repair_command
# FILE ROOT. Plain sh: the live guest's job scripts carry a copy of it
# (`declare -f`).
e2e_report_repair_command() {
  awk -v root="--root $2 " '
  /"findings": \[/ { in_findings = 1 }
  in_findings && /"id": "(no_bios_boot_code|no_efi_loader)"/ { loader = 1 }
  loader && /"command": "/ {
    sub(/.*"command": "/, ""); sub(/",?\r?$/, "")
    if (index($0 " ", root)) { print; exit }
    loader = 0
  }' "$1"
}

# Byte offset and size (in bytes) of partition N of a disk image file.
e2e_part_offset() { echo $(($(partx -g -n "$2" -o START "$1") * 512)); }
e2e_part_size() { echo $(($(partx -g -n "$2" -o SECTORS "$1") * 512)); }

# Starts QEMU in the background with its serial console in LOG and waits
# until the log matches PASS (returns 0), matches FAIL (returns 1), QEMU
# exits (returns 2) or SECONDS pass (returns 3). QEMU is stopped before
# returning. Usage: e2e_qemu_wait LOG SECONDS PASS FAIL -- qemu args...
# Typing: when E2E_TYPE_AT (a pattern) is set, the serial console runs
# through a pair of pipes and the line in _E2E_TYPE_TEXT is typed into it
# once, shortly after the log first matches the pattern (a prompt that
# reads without echo). The text never goes into a file or onto a command
# line: printf is the shell's own.
# Shortening: when E2E_CUT_AT (a pattern) is set, the wait ends at most
# E2E_CUT_SECONDS after the log first matches it (returns 3 as for the
# limit): for a firmware that prints its last line and then hangs.
# Silence: when E2E_SILENT_AFTER (a pattern) and E2E_SILENT_SECONDS are
# set, a log that matched the pattern and then did not grow for that long
# ends the wait (returns 4): a guest hung in the emulator.
e2e_qemu_wait() {
  local log=$1 limit=$2 pass=$3 fail=$4; shift 5
  : >"$log"
  local serial=(-serial "file:$log") fifo= typed=1
  if [ -n "${E2E_TYPE_AT:-}" ]; then
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/e2e-serial.XXXXXX")
    mkfifo -m 0600 "$fifo.in" "$fifo.out"
    cat "$fifo.out" >"$log" &
    _E2E_SERIAL_READER=$!
    serial=(-chardev "pipe,id=serial0,path=$fifo" -serial chardev:serial0)
    typed=0
  fi
  # shellcheck disable=SC2046
  qemu-system-x86_64 $(e2e_qemu_accel) -nodefaults -display none -no-reboot \
    -nic none "${serial[@]}" -monitor none "$@" &
  local pid=$! start=$SECONDS rc=3 cut=${E2E_CUT_AT:-}
  local silent_after=${E2E_SILENT_AFTER:-} log_size=-1 size_since=$SECONDS size
  _E2E_QEMU_PID=$pid
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    if grep -aqE -- "$pass" "$log"; then rc=0; break; fi
    if [ -n "$fail" ] && grep -aqE -- "$fail" "$log"; then rc=1; break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -aqE -- "$pass" "$log" && rc=0 || rc=2
      break
    fi
    if [ -n "$cut" ] && grep -aqE -- "$cut" "$log"; then
      cut=
      [ $((SECONDS - start + E2E_CUT_SECONDS)) -ge "$limit" ] || limit=$((SECONDS - start + E2E_CUT_SECONDS))
    fi
    if [ "$typed" = 0 ] && grep -aqE -- "$E2E_TYPE_AT" "$log"; then
      # The prompt is printed about when the reader turns echo off and
      # flushes its input: give it a moment.
      sleep 3
      printf '%s\n' "$_E2E_TYPE_TEXT" 1<>"$fifo.in"
      typed=1
      E2E_TYPED_AFTER=$((SECONDS - start))
    fi
    if [ -n "$silent_after" ]; then
      size=$(stat -c %s "$log")
      if [ "$size" != "$log_size" ]; then
        log_size=$size size_since=$SECONDS
      elif [ $((SECONDS - size_since)) -ge "$E2E_SILENT_SECONDS" ] && grep -aqE -- "$silent_after" "$log"; then
        rc=4
        break
      fi
    fi
    sleep 1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  _E2E_QEMU_PID=
  if [ -n "$fifo" ]; then
    # A QEMU that never opened its pipes leaves the reader waiting for one.
    ! kill -0 "$_E2E_SERIAL_READER" 2>/dev/null || timeout 5 sh -c ': >"$1"' - "$fifo.out" || true
    wait "$_E2E_SERIAL_READER" 2>/dev/null || true
    _E2E_SERIAL_READER=
    rm -f "$fifo.in" "$fifo.out"
  fi
  E2E_QEMU_SECONDS=$((SECONDS - start))
  return "$rc"
}

# Reads the line to type (see e2e_qemu_wait) from standard input when
# E2E_TYPE_AT is set; the scripts that boot take it so, never as an argument.
e2e_read_typing() {
  [ -n "${E2E_TYPE_AT:-}" ] || return 0
  IFS= read -r _E2E_TYPE_TEXT || e2e_fail "E2E_TYPE_AT is set but nothing to type came on standard input"
  [ -n "$_E2E_TYPE_TEXT" ] || e2e_fail "the line to type is empty"
}

# Fails when FILE holds the line typed into the guest (checked without
# putting it on grep's command line).
e2e_check_not_in() {
  local file=$1 what=$2
  [ -n "${_E2E_TYPE_TEXT:-}" ] || e2e_fail "nothing was typed to look for in $file"
  if printf '%s\n' "$_E2E_TYPE_TEXT" | grep -qF -f - "$file"; then
    e2e_fail "the passphrase appears in $what ($file)"
  fi
}

e2e_show_log() {
  local log=$1
  printf '[e2e] ---- %s (last 60 lines) ----\n' "$log" >&2
  tail -n 60 "$log" | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' >&2
  printf '[e2e] ---- end ----\n' >&2
}

# Copies a freshly built program into JOB_DIR/bin, with the shared libraries
# it links that the test system lacks into JOB_DIR/lib.
e2e_stage_program() {
  mkdir -p "$2/bin"
  cp "$1" "$2/bin/"
  e2e_stage_libraries "$1" "$2" "$3"
}

e2e_stage_libraries() {
  local bin=$1 job=$2 tree=$3 lib
  mkdir -p "$job/lib"
  for lib in $(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    [ -e "$tree$lib" ] || [ -e "$tree$(readlink -f "$lib")" ] || cp -L "$lib" "$job/lib/"
  done
}

# The window test program with Qt's offscreen platform plugin.
e2e_stage_window_test() {
  local bin=$1 job=$2 tree=$3 plugin
  plugin=$(find /usr/lib/*/qt6/plugins/platforms -name libqoffscreen.so 2>/dev/null | head -n1)
  [ -n "$plugin" ] || e2e_skip "Qt's offscreen platform plugin is not installed"
  e2e_stage_program "$bin" "$job" "$tree"
  mkdir -p "$job/plugins/platforms"
  cp "$plugin" "$job/plugins/platforms/"
  e2e_stage_libraries "$plugin" "$job" "$tree"
}
