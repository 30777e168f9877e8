# The shared library's interface as libabigail sees it, for
# scripts/abi-baseline.sh and the ABI test (tests/abi). Sourced, not run.
#
#   abi_dump LIBRARY INCLUDE_DIR   writes LIBRARY's interface to stdout: its
#                                  exported functions and variables with
#                                  their symbol versions, and the types they
#                                  reach, from its debug information. Types
#                                  that the public headers in INCLUDE_DIR do
#                                  not define are named only (their insides
#                                  are the library's own), and nothing that
#                                  depends on the build directory or the
#                                  machine's other libraries is kept, so that
#                                  any build of the same sources writes the
#                                  same text.
#   abi_baseline LIBRARY INCLUDE_DIR
#                                  abi_dump's text with the version it is of
#                                  (version.h's) in a comment after its first
#                                  line, as abi/libappcheck.abi holds it
#   abi_version_of_baseline FILE   that version, as "<major> <minor>"
#   abi_version_of_header FILE     APPCHECK_VERSION_MAJOR and _MINOR of a
#                                  version.h, as "<major> <minor>"

abi_dump() {
  local library=$1 include
  include=$(cd "$2" && pwd)
  # The objects' paths are relative (ccache's base directory) or absolute
  # (a plain build): either way, from the source tree's top.
  abidw --headers-dir "$include/appcheck" --drop-private-types --exported-interfaces-only \
    --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --type-id-style hash "$library" |
    sed -E "s#(<abi-instr [^>]* path=')([^']*/)?((service|http|primitives|protocol)/[^/']*')#\1\3#"
  # abidw's status, not sed's.
  return "${PIPESTATUS[0]}"
}

abi_baseline() {
  local version dump
  version=$(sed -n 's/^#define APPCHECK_VERSION_TEXT "\(.*\)"$/\1/p' "$2/appcheck/version.h")
  dump=$(abi_dump "$1" "$2") || return
  # abidw's file must open with its root element: the comment goes inside.
  sed -n 1p <<<"$dump"
  echo "  <!-- libappcheck $version: the interface later builds are held to (tests/abi/check_abi.sh); written by scripts/abi-baseline.sh -->"
  sed 1d <<<"$dump"
}

abi_version_of_baseline() {
  sed -nE '2s/^ *<!-- libappcheck ([0-9]+)\.([0-9]+)\.[0-9]+.*/\1 \2/p' "$1"
}

abi_version_of_header() {
  local major minor
  major=$(sed -n 's/^#define APPCHECK_VERSION_MAJOR \([0-9]*\)$/\1/p' "$1")
  minor=$(sed -n 's/^#define APPCHECK_VERSION_MINOR \([0-9]*\)$/\1/p' "$1")
  [ -n "$major" ] && [ -n "$minor" ] || return 1
  echo "$major $minor"
}
