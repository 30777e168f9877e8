#!/usr/bin/env bash
# Formatting and static analysis of the product code: clang-format (the
# style in .clang-format) and clang-tidy (the checks in .clang-tidy), with
# the compile commands of the "test" preset's build. Fails on any finding.
#   scripts/lint.sh               both
#   scripts/lint.sh format|tidy   one of them
# APPCHECK_LINT_BUILD names another build directory with compile_commands.json.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
what=${1:-all}
build=${APPCHECK_LINT_BUILD:-$root/build-test}

# The product: the program, the client library's layers, the protocol rules,
# the service's half and the development service.
mapfile -t files < <(git ls-files -- 'app/*.cpp' 'app/*.h' 'service/*.cpp' 'service/*.h' 'http/*.cpp' 'http/*.h' \
  'primitives/*.cpp' 'primitives/*.h' 'protocol/*.cpp' 'protocol/*.h' 'serviceside/*.cpp' 'serviceside/*.h' \
  'devserver/*.cpp' 'devserver/*.h' 'include/*.h')
status=0

if [ "$what" = all ] || [ "$what" = format ]; then
  echo "== clang-format"
  clang-format --dry-run -Werror "${files[@]}" || status=1
fi

if [ "$what" = all ] || [ "$what" = tidy ]; then
  echo "== clang-tidy"
  if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset test >/dev/null || exit 1
  fi
  # Headers are checked through the sources that include them.
  sources=()
  for file in "${files[@]}"; do [[ $file == *.cpp ]] && sources+=("$file"); done
  run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${sources[@]/#/$root/}" >"$build/clang-tidy.log" 2>&1 || true
  if sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E '^/.*: (warning|error):' | sort -u >"$build/clang-tidy.findings" && [ -s "$build/clang-tidy.findings" ]; then
    cat "$build/clang-tidy.findings"
    echo "clang-tidy: $(wc -l <"$build/clang-tidy.findings") findings (listed above; all output in $build/clang-tidy.log)"
    status=1
  fi
fi
exit "$status"
