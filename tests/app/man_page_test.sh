#!/usr/bin/env bash
# A manual page says what --help says: the same options, no more, no fewer,
# and groff renders it without a warning.
#   man_page_test.sh PROGRAM MANPAGE
set -euo pipefail
program=$1 page=$2
name=$(basename "$program")

# Options as --help lists them: the "-x, --long" column at the start of a line.
help_options() {
  "$program" --help | grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z-]*(, --[a-z][a-z-]*)?' |
    grep -oE -- '--?[a-zA-Z][a-z-]*' | sort -u
}

# Options as the page lists them: the tag line after each .TP of OPTIONS.
page_options() {
  awk '/^\.SH /{ in_options = ($2 == "OPTIONS") } in_options && tagged { print; tagged = 0 } in_options && /^\.TP/{ tagged = 1 }' "$page" |
    sed 's/\\-/-/g' | grep -oE -- '(^|[ "])--?[a-zA-Z][a-z-]*' | grep -oE -- '--?[a-zA-Z][a-z-]*' | sort -u
}

status=0
if ! diff <(help_options) <(page_options) >/dev/null; then
  echo "$name: the manual page and --help list different options (< --help, > page):" >&2
  diff <(help_options) <(page_options) >&2 || true
  status=1
fi
[ "$(help_options | wc -l)" -gt 0 ] || { echo "$name: no options read from --help" >&2; status=1; }
grep -q "^\.TH $(echo "$name" | tr '[:lower:]' '[:upper:]') 1 " "$page" || { echo "$name: no .TH line naming it" >&2; status=1; }
warnings=$(groff -k -Tutf8 -man -ww -z "$page" 2>&1 || true)
if [ -n "$warnings" ]; then
  echo "$name: groff warns:" >&2
  echo "$warnings" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "$name: the manual page lists every option of --help ($(help_options | tr '\n' ' '))"
exit "$status"
