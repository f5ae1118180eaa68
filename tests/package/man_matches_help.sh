#!/usr/bin/env bash
# Compares the manual page of grub-repair-cli with the program's own help:
# every subcommand and every option that `--help` and `SUBCOMMAND --help`
# list is in the page, under the same subcommand, and the page lists
# nothing more; every option an example in the page uses exists for its
# subcommand. Prints the differences and exits 1 when they disagree.
#
# Usage: man_matches_help.sh MAN_PAGE CLI [WORDS...]
#   CLI and WORDS run the program (for example: chroot TREE grub-repair-cli).
set -euo pipefail

page=$1; shift
cli=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "SCOPE NAME" lines of a help text (and "block NAME" for each subcommand,
# which has a block of its own in the page): SCOPE is "top" for the program's own
# options, "subcommands" for the subcommand list, or the subcommand's name.
help_entries() {
  awk -v scope="$1" '
    /^[^ ].*:$/ { section = $0; next }
    /^  [^ ]/ {
      if (section == "子命令:") { print "subcommands", $1; next }
      if (section != "选项:" && section != "参数:") next
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) print scope, names[i]
    }'
}

LC_ALL=C.UTF-8 "${cli[@]}" --help | help_entries top >"$work/help"
for sub in $(awk '$1 == "subcommands" { print $2 }' "$work/help"); do
  echo "block $sub" >>"$work/help"
  # A subcommand's -h/--help is the program's, documented once at the top.
  LC_ALL=C.UTF-8 "${cli[@]}" "$sub" --help | help_entries "$sub" |
    grep -vE "^$sub (-h|--help)\$" >>"$work/help" || true
done
sort -u -o "$work/help" "$work/help"

LANG=C.UTF-8 MANWIDTH=250 man -l "$page" 2>"$work/man.err" >"$work/man.txt"
if [ -s "$work/man.err" ]; then
  echo "man -l $page complained:" >&2
  cat "$work/man.err" >&2
  exit 1
fi
# The page as rendered: DESCRIPTION holds, below its prose, the program's
# options ("选项:"), the list of subcommands ("子命令:"), and a block per
# subcommand ("子命令 NAME:"); EXAMPLES holds command lines.
awk '
  /^[A-Z]/ { section = $0; scope = ""; next }
  section == "DESCRIPTION" && /^   [^ ]/ {
    line = $0; sub(/^ +/, "", line); sub(/:$/, "", line)
    if (line == "选项") scope = "top"
    else if (line == "子命令") scope = "subcommands"
    else if (line ~ /^子命令 /) { sub(/^子命令 /, "", line); scope = line; print "entry block", scope }
    else scope = "?" line
    next
  }
  section == "DESCRIPTION" && scope != "" && /^       [^ ]/ {
    n = split($1, names, ",")
    for (i = 1; i <= n; i++) print "entry", scope, names[i]
  }
  section == "EXAMPLES" && $1 == "grub-repair-cli" {
    for (i = 3; i <= NF && $i != "--"; i++) if ($i ~ /^-/) print "example", $2, $i
  }' "$work/man.txt" >"$work/man"
awk '$1 == "entry" { print $2, $3 }' "$work/man" | sort -u >"$work/man.entries"

status=0
if ! diff -u --label "help of ${cli[*]}" --label "$page" "$work/help" "$work/man.entries" >"$work/diff"; then
  echo "The manual page and the help disagree (- only in the help, + only in the page):"
  tail -n +3 "$work/diff" | grep '^[-+]'
  status=1
fi
while read -r _ scope option; do
  grep -qxF "$scope $option" "$work/help" || grep -qxF "top $option" "$work/help" || {
    echo "An example in $page uses '$option', which '$scope' does not have"
    status=1
  }
done < <(awk '$1 == "example"' "$work/man")
if [ "$(wc -l <"$work/help")" -lt 3 ]; then
  echo "Too little help to compare: $(cat "$work/help")"
  status=1
fi
[ "$status" -ne 0 ] || echo "manual page and help agree: $(wc -l <"$work/help") entries, $(awk '$1 == "example"' "$work/man" | wc -l) options in examples"
exit "$status"
