#!/usr/bin/env bash
# Writes the baseline of the shared library's interface, abi/libappcheck.abi,
# from a build of the test preset: do this deliberately, when a version is
# released (the ABI test then holds every later build to it), and for a new
# major version. Builds only the shared library it needs.
# Usage: scripts/abi-baseline.sh [BUILD_DIR]   (default: build-test, the
#        test preset's; configured with the preset when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/abi.sh
source "$root/scripts/lib/abi.sh"
# shellcheck source=lib/compiler-cache.sh
source "$root/scripts/lib/compiler-cache.sh"
use_compiler_cache "$root"
build=${1:-$root/build-test}

if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ $# -gt 0 ]; then
    echo "$build is not a configured build" >&2
    exit 2
  fi
  (cd "$root" && cmake --preset test >/dev/null)
fi
# The baseline is of a build with debug information (the test preset's
# RelWithDebInfo), as the ABI test reads it.
if ! grep -qE '^CMAKE_BUILD_TYPE:[A-Z]+=(RelWithDebInfo|Debug)$' "$build/CMakeCache.txt"; then
  echo "$build has no debug information: use the test preset's build" >&2
  exit 2
fi
# A static build's tests link a shared twin of the same objects.
if grep -q '^BUILD_SHARED_LIBS:BOOL=ON$' "$build/CMakeCache.txt"; then
  target=appcheck_library library=$build/libappcheck.so
else
  target=appcheck_shared_twin library=$build/tests/capi/shared/libappcheck.so
fi
cmake --build "$build" --target "$target" -j2
abi_baseline "$library" "$root/include" >"$root/abi/libappcheck.abi.new"
mv "$root/abi/libappcheck.abi.new" "$root/abi/libappcheck.abi"
read -r major minor < <(abi_version_of_baseline "$root/abi/libappcheck.abi")
echo "abi/libappcheck.abi: the interface of $major.$minor, from $library"
