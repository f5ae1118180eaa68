#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR (cmake --install, prefix
# /usr) and checks the desktop files there with Debian's validators. No root
# needed. Exit code 77 = skipped, with the reason printed.
# Usage: installed_files_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/installed_files.sh"

build=$1
dtd=/usr/share/polkit-1/policyconfig-1.dtd
missing=()
for tool in desktop-file-validate appstreamcli xmllint man; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || { echo "[package] SKIP: missing tools: ${missing[*]}"; exit 77; }
[ -r "$dtd" ] || { echo "[package] SKIP: polkit's $dtd is not installed (polkitd)"; exit 77; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
check_installed_files "$stage" /usr "$dtd" "$stage/usr/bin/grub-repair-cli"
# The metainfo's screenshot part, which the installed file has only when
# the build names a published screenshot.
appstreamcli validate --no-net "$build/data/metainfo-with-screenshot.xml" >&2 ||
  { echo "[package] FAIL: metainfo with a screenshot does not validate"; exit 1; }
echo "[package] PASS: installed files"
