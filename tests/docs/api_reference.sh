#!/usr/bin/env bash
# Generates the API reference from include/appcheck/ with docs/Doxyfile and
# fails on any Doxygen warning: every public type, function and member is
# documented, and no comment holds a command Doxygen cannot read. Doxygen
# does not warn about an undocumented enumerator, so its XML output is read
# for those.
# Usage: api_reference.sh DOXYGEN SOURCE_DIR OUTPUT_DIR
set -uo pipefail
doxygen=$1
source_dir=$2
output=$3
rm -rf "$output"
mkdir -p "$output"
if ! (cd "$output" && APPCHECK_SOURCE_DIR=$source_dir APPCHECK_REFERENCE_DIR=$output \
  "$doxygen" "$source_dir/docs/Doxyfile"); then
  echo "FAIL: Doxygen warned (above): document what it names" >&2
  exit 1
fi
if [ ! -f "$output/xml/index.xml" ]; then
  echo "FAIL: Doxygen wrote no XML into $output/xml" >&2
  exit 1
fi
# Each enumerator's block in the XML: a brief or a detailed description
# holds a paragraph.
undocumented=$(awk '
  /<enumvalue / { inside = 1; name = ""; text = 0 }
  inside && /<name>/ { name = $0; gsub(/.*<name>|<\/name>.*/, "", name) }
  inside && /<para>/ { text = 1 }
  inside && /<\/enumvalue>/ { inside = 0; if (!text) print FILENAME ": " name }
' "$output"/xml/*.xml | sed "s|$output/xml/||" | sort -u)
if [ -n "$undocumented" ]; then
  echo "FAIL: enumerators without documentation:" >&2
  echo "$undocumented" >&2
  exit 1
fi
echo "the API reference is in $output/html/index.html"
