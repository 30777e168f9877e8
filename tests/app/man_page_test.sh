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

# "option number" for each default the page states as a number ("(default
# 5)"), and each one --help states: those of the page must be --help's, which
# is the build's (a default a build sets, as the port, is not a number on the
# page).
page_defaults() {
  awk '/^\.SH /{ in_options = ($2 == "OPTIONS") } in_options && /^\.TP/{ tagged = 1; next }
       in_options && tagged { gsub(/\\-/, "-"); match($0, /--[a-z][a-z-]*/); option = substr($0, RSTART, RLENGTH); tagged = 0; next }
       in_options && option != "" { gsub(/\\-/, "-"); if (match($0, /\(default [0-9][0-9.]*/)) print option, substr($0, RSTART + 9, RLENGTH - 9) }' "$page" | sort -u
}
help_defaults() {
  "$program" --help | awk '/^ +--[a-z]/ { match($0, /--[a-z][a-z-]*/); option = substr($0, RSTART, RLENGTH) }
       option != "" && match($0, /default [0-9][0-9.]*/) { print option, substr($0, RSTART + 8, RLENGTH - 8) }' | sort -u
}

status=0
missing_defaults=$(comm -23 <(page_defaults) <(help_defaults))
if [ -n "$missing_defaults" ]; then
  echo "$name: the manual page states defaults that --help does not (option, page's default):" >&2
  echo "$missing_defaults" >&2
  status=1
fi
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
