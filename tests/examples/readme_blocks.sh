#!/usr/bin/env bash
# The README and the pages under docs/ show code that is kept true:
# - A code block whose paragraph links a file of the source tree quotes it:
#   when the file marks a part with "readme: begin" and "readme: end" lines,
#   the block must be those lines as written there (less one level of
#   indentation); otherwise the block's lines must follow one another in the
#   file (leading blanks aside).
# - A C, C++ or Java block that quotes no file is compiled. The HTML comment
#   just before it ("<!-- compiled with: ... -->", unseen when the page is
#   shown) gives what the fragment takes as known: declarations for C and
#   C++ (the fragment is the body of a function after them, with the public
#   headers included), members for Java (the fragment is a method's body in
#   a class that has them, with net.appcheck imported).
# - A Kotlin block is the one of docs/android.md, which java.kotlin_example
#   compiles against the jar.
# Usage: readme_blocks.sh SOURCE_DIR [CC CXX [JAR]]
# Without compilers (or without the binding's jar, or javac, for Java),
# fragments that would be compiled are skipped, saying so.
set -uo pipefail
source_dir=$1
cc=${2:-}
cxx=${3:-}
jar=${4:-}
javac=$(command -v javac || true)
failures=0
checked=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Writes each fenced block of page into $work/<n>.block and one line per block
# into $work/manifest: n, line, language, linked file, "compiled with" text,
# separated by the unit separator (tabs would let an empty field vanish).
split_page() {
  local page=$1
  rm -f "$work"/*.block "$work/manifest"
  awk -v dir="$work" '
    function linked_file(text,    rest, target) {
      # the last link in the paragraph to something that is not a page
      target = ""
      rest = text
      while (match(rest, /\]\([^) ]+\)/)) {
        candidate = substr(rest, RSTART + 2, RLENGTH - 3)
        sub(/#.*/, "", candidate)
        if (candidate !~ /\.md$/ && candidate !~ /\/$/ && candidate !~ /^https?:/) target = candidate
        rest = substr(rest, RSTART + RLENGTH)
      }
      return target
    }
    inside && /^```/ { inside = 0; paragraph = ""; compiled = ""; next }
    inside { print > (dir "/" n ".block"); next }
    /^```/ {
      inside = 1; n++
      language = substr($0, 4)
      printf "%d\037%d\037%s\037%s\037%s\n", n, NR, language, linked_file(paragraph), compiled > (dir "/manifest")
      printf "" > (dir "/" n ".block")
      next
    }
    /^<!-- compiled with:/ {
      paragraph = ""; ended = 0
      compiled = $0
      sub(/^<!-- compiled with: */, "", compiled)
      sub(/ *-->$/, "", compiled)
      next
    }
    /^$/ { ended = 1; next }
    ended { paragraph = ""; compiled = ""; ended = 0 }
    { paragraph = paragraph " " $0 }
  ' "$page"
}

compare_with_file() {
  local page=$1 line=$2 block=$3 file=$4
  if grep -q 'readme: begin' "$file"; then
    local expected
    expected=$(awk '/readme: end/ { inside = 0 } inside { sub(/^    /, ""); print } /readme: begin/ { inside = 1 }' "$file")
    if [ "$(cat "$block")" != "$expected" ]; then
      fail "$page:$line: the block differs from the part of ${file#"$source_dir"/} it shows:"
      diff <(cat "$block") <(echo "$expected") >&2
    fi
    return
  fi
  # Every line of the block, in order, on consecutive lines of the file.
  if ! awk '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    NR == FNR { want[++wanted] = trim($0); next }
    { have[++had] = trim($0) }
    END {
      for (start = 1; start + wanted - 1 <= had; start++) {
        for (i = 1; i <= wanted && have[start + i - 1] == want[i]; i++) {}
        if (i > wanted) exit 0
      }
      exit 1
    }' "$block" "$file"; then
    fail "$page:$line: the block's lines are not lines of ${file#"$source_dir"/}"
  fi
}

compile_fragment() {
  local page=$1 line=$2 language=$3 block=$4 known=$5
  case "$language" in
    c | cpp)
      local compiler=$cc extension=c flags=(-std=c99 -pedantic)
      if [ "$language" = cpp ]; then
        compiler=$cxx extension=cpp flags=(-std=c++17 -Wpedantic)
      fi
      if [ -z "$compiler" ]; then
        echo "skipped: $page:$line (no compiler given)"
        return 1
      fi
      local source=$work/fragment.$extension
      {
        if [ "$language" = cpp ]; then
          echo "#include <appcheck/client.h>"
          echo "#include <appcheck/printable.h>"
          echo "#include <string>"
        else
          echo "#include <appcheck/appcheck.h>"
        fi
        echo "$known"
        echo "void fragment(void);"
        echo "void fragment(void) {"
        cat "$block"
        echo "}"
      } >"$source"
      if ! "$compiler" "${flags[@]}" -fsyntax-only -Wall -Wextra -Werror -I"$source_dir/include" "$source" \
        2>"$work/errors"; then
        fail "$page:$line: the $language block does not compile:"
        cat "$work/errors" >&2
      fi
      ;;
    java)
      if [ -z "$javac" ] || [ ! -f "$jar" ]; then
        echo "skipped: $page:$line (no JDK, or the binding's jar is not built)"
        return 1
      fi
      mkdir -p "$work/java"
      {
        echo "import net.appcheck.*;"
        echo "class Fragment {"
        echo "$known"
        echo "void fragment() throws Exception {"
        cat "$block"
        echo "}"
        echo "}"
      } >"$work/java/Fragment.java"
      if ! "$javac" -nowarn -proc:none -cp "$jar" -d "$work/java" "$work/java/Fragment.java" 2>"$work/errors"; then
        fail "$page:$line: the Java block does not compile:"
        cat "$work/errors" >&2
      fi
      ;;
  esac
}

for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  split_page "$page"
  [ -f "$work/manifest" ] || continue
  name=${page#"$source_dir"/}
  while IFS=$'\037' read -r n line language link known; do
    block=$work/$n.block
    if [ -n "$link" ]; then
      file=$(realpath -m "$(dirname "$page")/$link")
      if [ -f "$file" ]; then
        compare_with_file "$name" "$line" "$block" "$file"
        checked=$((checked + 1))
        continue
      fi
    fi
    case "$language" in
      c | cpp | java)
        if [ -z "$known" ]; then
          fail "$name:$line: a $language block that quotes no file and has no <!-- compiled with: --> line"
        else
          compile_fragment "$name" "$line" "$language" "$block" "$known" && checked=$((checked + 1))
        fi
        ;;
      kotlin)
        [ "$name" = docs/android.md ] || fail "$name:$line: a Kotlin block that no test compiles"
        ;;
    esac
  done <"$work/manifest"
done
# The examples the README must show.
for example in examples/check_in.c examples/check_in.cpp; do
  grep -q "]($example)" "$source_dir/README.md" || fail "the README does not show $example"
done
[ "$failures" -eq 0 ] && echo "the README and docs/ show code as it is ($checked blocks checked)"
exit $((failures > 0))
