#!/usr/bin/env bash
# The ABI check (check_abi.sh) against real shared libraries that break the
# interface's rules, each linked here from the library's own objects: it
# must refuse every one (status 1, not a failure to compare), and pass the
# same objects relinked as they are and an addition made by the rules.
# Usage: broken_variants.sh CHECKER BASELINE INCLUDE_DIR MAP CXX OBJECT_LIST
#                           SWAPPED_OBJECTS APPENDED_OBJECTS CXX_APPENDED_OBJECTS
#                           PROBE_OBJECT SONAME
#   OBJECT_LIST       the library's objects, one a line
#   SWAPPED_OBJECTS   objects of the sources that include appcheck.h,
#                     compiled against one whose appcheck_settings has two
#                     members swapped, separated by ":"; each replaces the
#                     library's object of the same name
#   APPENDED_OBJECTS  the same, with a member appended to
#                     appcheck_settings_problem (variant_header.cmake)
#   CXX_APPENDED_OBJECTS
#                     the service layer's objects compiled with a member
#                     appended to appcheck::CheckResult
#   PROBE_OBJECT      appcheck_abi_probe(), a function the library lacks
set -uo pipefail
checker=$1 baseline=$2 include=$3 map=$4 cxx=$5 object_list=$6 swapped=$7 appended=$8 cxx_appended=$9
probe=${10} soname=${11}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t objects < <(grep -v '^$' "$object_list")
# with_objects NAME REPLACEMENTS: the library's objects, each one named as one
# of REPLACEMENTS (":"-separated) replaced by it, in array NAME.
with_objects() {
  local -n into=$1
  local replacements replacement object replaced=0
  IFS=: read -r -a replacements <<<"$2"
  into=()
  for object in "${objects[@]}"; do
    for replacement in "${replacements[@]}"; do
      if [ "${object##*/}" = "${replacement##*/}" ]; then
        object=$replacement
        replaced=$((replaced + 1))
      fi
    done
    into+=("$object")
  done
  if [ "$replaced" -ne "${#replacements[@]}" ] || [ "$replaced" -eq 0 ]; then
    echo "the objects ${replacements[*]} do not each replace one of $object_list" >&2
    exit 2
  fi
}
with_swapped=() with_appended=() with_cxx_appended=()
with_objects with_swapped "$swapped"
with_objects with_appended "$appended"
with_objects with_cxx_appended "$cxx_appended"

# The version the headers say, and the next minor one, which an addition
# must come with.
major=$(sed -n 's/^#define APPCHECK_VERSION_MAJOR \([0-9]*\)$/\1/p' "$include/appcheck/version.h")
minor=$(sed -n 's/^#define APPCHECK_VERSION_MINOR \([0-9]*\)$/\1/p' "$include/appcheck/version.h")
current=$major.$minor next=$major.$((minor + 1))

# Version scripts: as it is; without appcheck_cancel; with the probe in
# APPCHECK_2.0; with the probe in a node of its own, the next minor one's.
cp "$map" "$work/same.map"
sed '/^ *appcheck_cancel;$/d' "$map" >"$work/dropped.map"
sed 's/^\( *\)appcheck_version;$/&\n\1appcheck_abi_probe;/' "$map" >"$work/probe-in-2.0.map"
{
  cat "$map"
  echo "APPCHECK_$next { global: appcheck_abi_probe; } APPCHECK_$current;"
} >"$work/probe-in-next.map"
# Headers saying the next minor version.
cp -r "$include" "$work/include-next"
sed -i -e "s/^#define APPCHECK_VERSION_MINOR .*/#define APPCHECK_VERSION_MINOR $((minor + 1))/" \
  -e "s/^#define APPCHECK_VERSION_TEXT .*/#define APPCHECK_VERSION_TEXT \"$next.0\"/" "$work/include-next/appcheck/version.h"

failures=0
# link NAME MAP OBJECT...: links the library NAME once, for the checks below.
link() {
  local name=$1 version_script=$2
  shift 2
  mkdir -p "$work/$name"
  if ! "$cxx" -shared -o "$work/$name/$soname" "-Wl,-soname,$soname" "-Wl,--version-script=$version_script" "$@" \
    2>"$work/$name/link.log"; then
    echo "FAIL $name: could not be linked:" >&2
    cat "$work/$name/link.log" >&2
    failures=$((failures + 1))
  fi
}
# check WHAT LIBRARY INCLUDE EXPECTED_STATUS: the checker on a library linked
# by link, with the public headers of INCLUDE.
check() {
  local what=$1 name=$2 headers=$3 expected=$4
  [ -f "$work/$name/$soname" ] || return 0  # its link failed, and said so
  local log
  log=$(mktemp "$work/check.XXXXXX")
  bash "$checker" "$baseline" "$work/$name/$soname" "$headers" >"$log" 2>&1
  local status=$?
  if [ "$status" -eq "$expected" ]; then
    echo "ok   $what: status $status"
    [ "$expected" -eq 1 ] && grep '^- ' "$log" | sed 's/^/       /'
  else
    echo "FAIL $what: status $status, expected $expected:" >&2
    cat "$log" >&2
    failures=$((failures + 1))
  fi
}

# Each library is linked once; the two that are checked with either
# version.h are not linked again for the second.
link same "$work/same.map" "${objects[@]}"
link swapped "$work/same.map" "${with_swapped[@]}"
link appended "$work/same.map" "${with_appended[@]}"
link cxx_appended "$work/same.map" "${with_cxx_appended[@]}"
link dropped "$work/dropped.map" "${objects[@]}"
link probe_in_2.0 "$work/probe-in-2.0.map" "${objects[@]}" "$probe"
link probe_in_next "$work/probe-in-next.map" "${objects[@]}" "$probe"

check "the library's objects relinked" same "$include" 0
check "two members of appcheck_settings swapped" swapped "$include" 1
check "a member appended to appcheck_settings_problem, the version still $current" appended "$include" 1
check "a member appended to appcheck_settings_problem, the version $next" appended "$work/include-next" 0
check "a member appended to appcheck::CheckResult, the version $next" cxx_appended "$work/include-next" 1
check "appcheck_cancel no longer exported" dropped "$include" 1
check "a function added to APPCHECK_2.0" probe_in_2.0 "$include" 1
check "a function added in APPCHECK_$next, the version still $current" probe_in_next "$include" 1
check "a function added in APPCHECK_$next, the version $next" probe_in_next "$work/include-next" 0

[ "$failures" -eq 0 ] || {
  echo "$failures variant(s) not taken as they must be" >&2
  exit 1
}
