#!/usr/bin/env bash
# Compiles the Kotlin example of DOC (its first ```kotlin block) against the
# binding's jar, and checks that Kotlin reads the binding's nullability: the
# texts a builder takes may be null, a null where the API takes none (the
# Settings to open) is an error, and a result's text is non-null (not a
# platform type, which would take ?. without a warning).
# Usage: check_kotlin_example.sh KOTLINC JAR DOC
set -uo pipefail
kotlinc=$1 jar_file=$2 doc=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```kotlin$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$doc" >"$work/CheckIn.kt"
[ -s "$work/CheckIn.kt" ] || { echo "no \`\`\`kotlin block in $doc"; exit 1; }
cat >>"$work/CheckIn.kt" <<'KOTLIN'

// Beside the example: a builder's texts take null (empty).
fun nullTextIsEmpty(): String = net.appcheck.Settings.builder().baseUrl(null).build().baseUrl()
KOTLIN
# A result's text used as nullable: Kotlin warns only where it knows the
# type is non-null (a platform type, String!, takes ?. silently).
cat >"$work/NonNull.kt" <<'KOTLIN'
fun reasonLength(client: net.appcheck.AppCheckClient) = client.checkVersion().reason()?.length
KOTLIN
cat >"$work/Misuse.kt" <<'KOTLIN'
fun misuse() = net.appcheck.AppCheckClient.open(null)
KOTLIN

failures=0
# Kotlin's own JVM warnings about its options are no finding of ours.
compile() { "$kotlinc" -cp "$jar_file" -d "$work/out" "$@" 2>&1 | grep -v 'OpenJDK 64-Bit Server VM warning'; }

output=$(compile "$work/CheckIn.kt" "$work/NonNull.kt")
others=$(grep -E 'warning|error' <<<"$output" | grep -v 'NonNull.kt.*warning: unnecessary safe call')
if [ ! -f "$work/out/CheckInKt.class" ] || [ -n "$others" ]; then
  echo "FAIL the docs' example does not compile cleanly:"
  echo "$output"
  failures=$((failures + 1))
else
  echo "ok   the docs' example compiles, without a warning"
fi
if ! grep -qi 'NonNull.kt.*warning: unnecessary safe call' <<<"$output"; then
  echo "FAIL a result's text was not seen as non-null:"
  echo "$output"
  failures=$((failures + 1))
else
  echo "ok   a result's text is non-null"
fi

output=$(compile "$work/Misuse.kt")
if ! grep -qi 'null can not be a value of a non-null type' <<<"$output"; then
  echo "FAIL a null Settings was not refused by the compiler:"
  echo "$output"
  failures=$((failures + 1))
else
  echo "ok   a null where the API takes none is an error"
fi

echo "$((3 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
