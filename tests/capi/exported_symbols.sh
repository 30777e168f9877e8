#!/usr/bin/env bash
# What a shared libappcheck exports, against what its headers declare:
# - every C function declared APPCHECK_API in include/appcheck is exported;
# - every exported C symbol is one of those;
# - every exported C++ symbol (and type information or virtual table) is in
#   namespace appcheck and names something the public headers declare;
# - every symbol carries an APPCHECK_<major>.<minor> version.
# Anything else (a standard library instantiation, a layer's own function,
# an unversioned symbol) fails, and is listed.
# Usage: exported_symbols.sh NM LIBRARY INCLUDE_DIR
set -euo pipefail
nm=$1 library=$2 include=$3

mapfile -t declared < <(grep -h 'APPCHECK_API' "$include"/appcheck/*.h | grep -o '\bappcheck_[a-z0-9_]*(' | tr -d '(' | sort -u)
# Every identifier of the public headers: the C++ API's names are among them.
mapfile -t header_words < <(cat "$include"/appcheck/*.h | grep -o '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
declare -A is_declared=() is_header_word=()
for name in "${declared[@]}"; do is_declared[$name]=1; done
for word in "${header_words[@]}"; do is_header_word[$word]=1; done

# The same table twice, in its own order: as linked and demangled.
mapfile -t raw < <("$nm" -D --defined-only --no-sort "$library" | awk '{print $3}')
mapfile -t shown < <("$nm" -D --defined-only --no-sort -C "$library" | cut -d' ' -f3-)
[ "${#raw[@]}" -eq "${#shown[@]}" ] || { echo "nm listed the table differently twice" >&2; exit 1; }
[ "${#raw[@]}" -gt 0 ] || { echo "no exported symbols in $library" >&2; exit 1; }

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}
declare -A exported=()
for i in "${!raw[@]}"; do
  symbol=${raw[$i]}
  readable=${shown[$i]}
  # The version nodes themselves.
  [[ $symbol =~ ^APPCHECK_[0-9]+\.[0-9]+$ ]] && continue
  name=${symbol%%@*}
  readable=${readable%%@*}
  [[ $symbol =~ @@APPCHECK_[0-9]+\.[0-9]+$ ]] || fail "not versioned APPCHECK_<major>.<minor>: $readable"
  if [[ $name != _Z* ]]; then
    exported[$name]=1
    [ -n "${is_declared[$name]:-}" ] || fail "exported, not declared APPCHECK_API in include/appcheck: $name"
    continue
  fi
  entity=$readable
  for prefix in "typeinfo for " "typeinfo name for " "vtable for "; do
    entity=${entity#"$prefix"}
  done
  if [[ $entity =~ ^appcheck::([A-Za-z_][A-Za-z0-9_]*) ]]; then
    [ -n "${is_header_word[${BASH_REMATCH[1]}]:-}" ] ||
      fail "exported, not declared in include/appcheck: $readable"
  else
    fail "exported, not the API: $readable"
  fi
done
for name in "${declared[@]}"; do
  [ -n "${exported[$name]:-}" ] || fail "declared APPCHECK_API, not exported: $name"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures problem(s) in what $library exports" >&2
  exit 1
fi
echo "${#raw[@]} exported symbols, all declared in include/appcheck and versioned"
