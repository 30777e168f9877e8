#!/usr/bin/env bash
# Builds everything once with clang (the "clang" preset, warnings are
# errors), so that code gcc accepts and clang warns about fails in CI. The
# tests are built, not run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=lib/compiler-cache.sh
source "$root/scripts/lib/compiler-cache.sh"
use_compiler_cache "$root"
cmake --preset clang >/dev/null
cmake --build --preset clang -j"$(nproc)"
