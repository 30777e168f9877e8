#!/usr/bin/env bash
# Holds a shared libappcheck's interface to the baseline (abi/libappcheck.abi)
# by the rules of include/appcheck/version.h and appcheck.h:
# - nothing the baseline has is removed or changed: no function, variable or
#   symbol, and no type they reach (the C++ structs passed by value included),
#   except that a C struct may grow at its end (the rule of appcheck.h);
# - anything added (a function, a variable, a member appended to a C struct)
#   comes with a newer minor version than the baseline's (version.h), and
#   each added symbol in that version's own node, APPCHECK_<major>.<minor>
#   (cmake/appcheck.map);
# - a new major version needs a new baseline (scripts/abi-baseline.sh).
# A C struct grown at its end is cut back to its baseline's size here, so
# that abidiff compares the rest: anything else about it, a member moved or
# inserted before the end, is still a change. (A suppression of libabigail's
# for members inserted at the end hides moved members too.) abidiff's exit
# status says whether it found a change (bit 4) and whether one is
# incompatible (bit 8: a symbol removed, ...); its summary lines count what
# was removed, changed and added, and list each added symbol with its
# version node.
# Usage: check_abi.sh BASELINE LIBRARY INCLUDE_DIR
# Exit status: 0 the rules hold; 1 one is broken (each problem is listed,
# then abidiff's report); 2 the comparison could not be made.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/abi.sh
source "$root/scripts/lib/abi.sh"
baseline=$1 library=$2 include=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

abi_dump "$library" "$include" >"$work/current.abi" || {
  echo "abidw could not read $library" >&2
  exit 2
}
read -r base_major base_minor < <(abi_version_of_baseline "$baseline")
read -r major minor < <(abi_version_of_header "$include/appcheck/version.h")
if [ -z "${base_major:-}" ] || [ -z "${major:-}" ]; then
  echo "no version in $baseline (its second line) or in $include/appcheck/version.h" >&2
  exit 2
fi
regenerate="a new major version, or a released minor one, is a new baseline: scripts/abi-baseline.sh"
if [ "$major" != "$base_major" ]; then
  echo "version.h says $major.$minor, the baseline is of $base_major.$base_minor: $regenerate" >&2
  exit 1
fi

# The C structs: grown at the end, an addition, and cut back for abidiff.
additions=()
size_of() {
  sed -nE "s/.*<class-decl name='$1' size-in-bits='([0-9]+)'.*/\1/p" "$2" | head -n 1
}
# cut_back NAME BITS: the interface on stdin with struct NAME's members from
# offset BITS on left out, and its size BITS.
cut_back() {
  awk -v name="$1" -v bits="$2" -v q="'" '
    index($0, "<class-decl name=" q name q " size-in-bits=") {
      inside = 1
      sub(/size-in-bits=.[0-9]+./, "size-in-bits=" q bits q)
    }
    inside && /<data-member / {
      match($0, /layout-offset-in-bits=.[0-9]+/)
      skip = substr($0, RSTART + 23, RLENGTH - 23) + 0 >= bits
    }
    inside && /<\/class-decl>/ { inside = 0 }
    !skip { print }
    skip && /<\/data-member>/ { skip = 0 }
  '
}
cp "$work/current.abi" "$work/compared.abi"
for struct in appcheck_settings appcheck_result appcheck_settings_problem; do
  before=$(size_of "$struct" "$baseline")
  after=$(size_of "$struct" "$work/current.abi")
  if [ -n "$before" ] && [ -n "$after" ] && [ "$after" -gt "$before" ]; then
    additions+=("$struct: $(((after - before) / 8)) bytes of members appended")
    cut_back "$struct" "$before" <"$work/compared.abi" >"$work/cut.abi"
    mv "$work/cut.abi" "$work/compared.abi"
  fi
done

abidiff --no-default-suppression --no-show-locs "$baseline" "$work/compared.abi" >"$work/report" 2>&1
status=$?
if [ $((status & 3)) -ne 0 ]; then
  echo "abidiff could not compare (status $status):" >&2
  cat "$work/report" >&2
  exit 2
fi

problems=()
# The counts of every summary line ("Functions changes summary: 0 Removed,
# 1 Changed (2 filtered out), 0 Added functions", the same for variables
# and for symbols without debug information), added up.
sum_of() {
  grep -E '^[A-Za-z ]+ changes summary:' "$work/report" | grep -oE "[0-9]+ $1" | awk '{n += $1} END {print n + 0}'
}
removed=$(sum_of Removed)
changed=$(sum_of Changed)
added=$(sum_of Added)

if [ $((status & 8)) -ne 0 ] || [ "$removed" -gt 0 ] || [ "$changed" -gt 0 ]; then
  incompatible=no
  [ $((status & 8)) -ne 0 ] && incompatible=yes
  problems+=("changed or removed what $base_major.$base_minor has ($removed removed, $changed changed; incompatible by abidiff's own rules: $incompatible): only a new major version may, and that counts for the C++ structs passed by value (Settings, CheckResult, VersionResult, AnnouncementResult) too")
elif [ $((status & 4)) -ne 0 ] && [ "$added" -eq 0 ]; then
  problems+=("a change that is neither an addition nor a change to a function or variable (the soname, the architecture, ...)")
fi

# Additions: each added symbol, with its version node.
mapfile -t added_symbols < <(grep -E '^ *\[A\] ' "$work/report" | grep -oE '\{[^}]*\}$|[^ ]+$' | tr -d '{}')
for symbol in "${added_symbols[@]}"; do
  [ -n "$symbol" ] || continue
  additions+=("$symbol")
  node=${symbol##*@}
  if [[ $symbol != *@* ]]; then
    problems+=("$symbol: added without a symbol version")
  elif [ "$node" != "APPCHECK_$major.$minor" ]; then
    problems+=("$symbol: added in node $node, not in APPCHECK_$major.$minor, the node of this version alone")
  fi
done
if [ "${#additions[@]}" -gt 0 ] && [ "$minor" -le "$base_minor" ]; then
  problems+=("added without a newer minor version (version.h says $major.$minor, as the baseline does): ${additions[*]}")
fi

if [ "${#problems[@]}" -gt 0 ]; then
  echo "$library breaks the interface's rules against $baseline ($base_major.$base_minor):" >&2
  for problem in "${problems[@]}"; do echo "- $problem" >&2; done
  echo "If the change is meant: additions come with a new minor version and a symbol node of its own;" \
    "$regenerate. abidiff's report:" >&2
  cat "$work/report" >&2
  exit 1
fi
if [ "${#additions[@]}" -gt 0 ]; then
  echo "the interface of $base_major.$base_minor kept; added in $major.$minor: ${additions[*]}"
else
  echo "the interface of $base_major.$base_minor kept, nothing added"
fi
