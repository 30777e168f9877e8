#!/usr/bin/env bash
# Runs the shell block of a page that the line "<!-- run by the tests: NAME -->"
# marks, as a reader who copied it would: from a directory where build/ is
# this build's directory and build-examples/ the one of the built examples,
# in user and network namespaces of its own (loopback only), so that the
# build's fixed port is this run's alone. Then each PATTERN (an extended
# grep pattern) must match a line of what it printed.
# Usage: run_doc_block.sh PAGE NAME BUILD_DIR EXAMPLES_DIR PATTERN...
set -uo pipefail
page=$1 name=$2 build_dir=$3 examples_dir=$4
shift 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v marker="<!-- run by the tests: $name -->" '
  $0 == marker { found = 1; next }
  found == 1 && /^```/ { found = 2; next }
  found == 2 && /^```/ { exit }
  found == 2 { print }
' "$page" >"$work/block.sh"
if [ ! -s "$work/block.sh" ]; then
  echo "FAIL: $page has no shell block marked \"run by the tests: $name\"" >&2
  exit 1
fi
ln -s "$build_dir" "$work/build"
ln -s "$examples_dir" "$work/build-examples"

if ! unshare -rn true 2>/dev/null; then
  echo "namespaces are not permitted here: the block is not run (it takes the build's fixed port)"
  exit 77
fi
# A bounded run: the block waits for the service itself.
(cd "$work" && timeout 120 unshare -rn bash -c 'ip link set lo up && bash block.sh') >"$work/out" 2>&1
status=$?
cat "$work/out"
failures=0
[ "$status" -eq 0 ] || { echo "FAIL: the block ended with status $status" >&2; failures=$((failures + 1)); }
for pattern in "$@"; do
  grep -qE -- "$pattern" "$work/out" || { echo "FAIL: nothing printed matches $pattern" >&2; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "$page: the block \"$name\" runs as shown"
exit $((failures > 0))
