#!/usr/bin/env bash
# The README shows the heart of each example: the code block after the line
# that links the example file must be the file's lines between
# "readme: begin" and "readme: end", as written there (less one level of
# indentation).
# Usage: readme_blocks.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
failures=0
for example in examples/check_in.c examples/check_in.cpp; do
  expected=$(awk '/readme: end/ { inside = 0 } inside { sub(/^    /, ""); print } /readme: begin/ { inside = 1 }' \
    "$source_dir/$example")
  shown=$(awk -v link="($example)" '
    index($0, link) { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$source_dir/README.md")
  if [ -z "$expected" ]; then
    echo "FAIL: $example has no readme: begin / readme: end lines" >&2
    failures=$((failures + 1))
  elif [ "$shown" != "$expected" ]; then
    echo "FAIL: the README's block after the link to $example differs from the file:" >&2
    diff <(echo "$shown") <(echo "$expected") >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "the README shows the examples as they are"
exit $((failures > 0))
