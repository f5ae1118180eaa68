# Checks of the installed desktop files, shared by the test of a staged
# install and the test of the Debian package in a fresh system. Sourced.
#
# check_installed_files ROOT PREFIX DTD CLI...
#   ROOT    the tree the files were installed into (a DESTDIR, a system's /)
#   PREFIX  the prefix they were installed for (/usr)
#   DTD     polkit's policyconfig-1.dtd
#   CLI...  the command that runs the installed grub-repair-cli
# Prints what it checks; returns non-zero on the first failure.

PACKAGE_TEST_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
METAINFO_FILE=org.grubrepair.GrubRepair.metainfo.xml
POLICY_FILE=org.grubrepair.pkexec.grub-repair.policy

_fail() { printf '[package] FAIL: %s\n' "$*" >&2; return 1; }
_ok() { printf '[package] ok: %s\n' "$*" >&2; }

# Width and height of a PNG file, from its IHDR chunk.
png_size() {
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

check_installed_files() {
  local root=$1 prefix=$2 dtd=$3; shift 3
  local share=$root$prefix/share out
  local desktop=$share/applications/grub-repair.desktop

  out=$(desktop-file-validate "$desktop" 2>&1) || _fail "desktop-file-validate $desktop: $out" || return 1
  [ -z "$out" ] || _fail "desktop-file-validate $desktop: $out" || return 1
  local exec icon
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ -x "$root$prefix/bin/$exec" ] || _fail "the entry starts '$exec', not installed in $prefix/bin" || return 1
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [ -s "$share/icons/hicolor/scalable/apps/$icon.svg" ] || _fail "no scalable icon '$icon'" || return 1
  [ "$(png_size "$share/icons/hicolor/48x48/apps/$icon.png" 2>/dev/null)" = 48x48 ] ||
    _fail "no 48x48 PNG icon '$icon'" || return 1
  _ok "desktop entry valid, starts $prefix/bin/$exec, icon $icon (scalable, 48x48)"

  local metainfo=$share/metainfo/$METAINFO_FILE launchable
  out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || _fail "appstreamcli validate: $out" || return 1
  launchable=$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")
  [ -f "$share/applications/$launchable" ] || _fail "metainfo launches '$launchable', not installed" || return 1
  _ok "metainfo $(basename "$metainfo") valid, launches $launchable"
  local license
  license=$(xmllint --xpath 'string(//project_license)' "$metainfo")
  [ "$license" = GPL-3.0-or-later ] || _fail "metainfo names the licence '$license'" || return 1

  # The licence in Debian's machine-readable copyright format, where
  # packages keep it.
  local copyright=$share/doc/grub-repair/copyright
  [ -f "$copyright" ] || _fail "no $prefix/share/doc/grub-repair/copyright" || return 1
  head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    _fail "copyright file not in the machine-readable format" || return 1
  grep -qx 'License: GPL-3.0+' "$copyright" || _fail "copyright file names no GPL-3.0+ licence" || return 1
  _ok "licence GPL-3.0-or-later in the metainfo and $prefix/share/doc/grub-repair/copyright"

  local policy=$share/polkit-1/actions/$POLICY_FILE path gui
  out=$(xmllint --noout --dtdvalid "$dtd" "$policy" 2>&1) || _fail "xmllint --dtdvalid: $out" || return 1
  path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
  gui=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.allow_gui"])' "$policy")
  [ "$path" = "$prefix/bin/$exec" ] && [ -x "$root$path" ] ||
    _fail "polkit action runs '$path', not the installed $prefix/bin/$exec" || return 1
  [ "$gui" = true ] || _fail "polkit action without allow_gui" || return 1
  _ok "polkit action $(basename "$policy") valid, runs $path with allow_gui"

  local completion=$share/bash-completion/completions/grub-repair-cli
  [ -s "$completion" ] && [ -s "$share/zsh/vendor-completions/_grub-repair-cli" ] ||
    _fail "no bash or zsh completion for grub-repair-cli" || return 1
  out=$(bash -c '. "$1"; COMP_WORDS=(grub-repair-cli rep); COMP_CWORD=1; _grub_repair_cli; echo "${COMPREPLY[*]}"' _ "$completion")
  [ "$out" = "repair report" ] || _fail "bash completion of 'grub-repair-cli rep' gives '$out'" || return 1
  _ok "bash and zsh completion installed; bash completes the subcommands"

  local page
  for page in grub-repair grub-repair-cli; do
    page=$share/man/man1/$page.1.gz
    out=$(LANG=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || _fail "man -l $page" || return 1
    [ -z "$out" ] || _fail "man -l $page: $out" || return 1
    LANG=C.UTF-8 man -l "$page" 2>/dev/null | grep -q '^NAME' || _fail "man -l $page shows no NAME" || return 1
  done
  _ok "manual pages render without warnings"
  "$PACKAGE_TEST_DIR/man_matches_help.sh" "$share/man/man1/grub-repair-cli.1.gz" "$@" >&2 ||
    _fail "manual page and help of grub-repair-cli disagree" || return 1
}
