#!/usr/bin/env bash
# Checks that the binding's jar uses nothing of the platform that Android's
# API level LEVEL lacks: every class and member of the JDK that its bytecode
# names (the constant pools, the types in its descriptors and signatures, and
# members it calls through its own subclasses, which name the subclass but run
# the platform's code) must be in ALLOWLIST at LEVEL or below. The classes
# must be Java 8 class files, and use no invokedynamic (D8 rewrites lambdas
# for old devices, but this check would then not see what they call).
#
# ALLOWLIST lines: "<API level> <entry>", the entry a class
# (java/lang/Thread) or a member (java/lang/Thread.interrupt:()V, a field
# java/lang/System.out:Ljava/io/PrintStream;), each with the API level it came
# in; "#" starts a comment. A member the binding reaches through its own
# subclass is listed under the first platform class above it.
#
# Usage: check_android_api.sh JAR ALLOWLIST LEVEL JAVAP
set -uo pipefail
jar_file=$1 allowlist=$2 level=$3 javap=$4
jar_tool=$(dirname "$(readlink -f "$javap")")/jar

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$jar_tool" tf "$jar_file" | sed -n 's/\.class$//p' | grep -v 'module-info' >"$work/classes"
[ -s "$work/classes" ] || { echo "no classes in $jar_file"; exit 1; }
"$javap" -v -p -cp "$jar_file" $(tr / . <"$work/classes") >"$work/dump" 2>&1 || {
  cat "$work/dump"
  exit 1
}

# One record per fact: version/super/declares/classref/memberref/indy.
awk '
  function classes_in(text,   rest, name) {
    rest = text
    while (match(rest, /L[A-Za-z_$][A-Za-z0-9_$\/]*[;<]/)) {
      name = substr(rest, RSTART + 1, RLENGTH - 2)
      if (name ~ /\//) print "classref", current, name
      rest = substr(rest, RSTART + RLENGTH)
    }
  }
  /^Classfile / { current = $2; sub(/.*!\//, "", current); sub(/\.class$/, "", current); next }
  /^  major version: / { print "version", current, $3; next }
  /^  super_class: / { sub(/.*\/\/ */, ""); print "super", current, $0; next }
  /^ +#[0-9]+ = / {
    kind = $3
    comment = $0
    if (!sub(/^[^\/]*\/\/ */, "", comment)) comment = ""
    gsub(/"/, "", comment)
    if (kind == "Class") {
      if (comment ~ /^\[/) classes_in(comment); else print "classref", current, comment
    } else if (kind == "Methodref" || kind == "InterfaceMethodref" || kind == "Fieldref") {
      print "memberref", current, comment
      classes_in(comment)
    } else if (kind == "InvokeDynamic") {
      print "indy", current, comment
    } else if (kind == "Utf8") {
      value = $0
      sub(/^ +#[0-9]+ = Utf8 +/, "", value)
      classes_in(value)
    }
    next
  }
  /^    descriptor: / {
    # The declaration above it names the member.
    declaration = previous
    sub(/^ +/, "", declaration)
    if (declaration ~ /^static \{\};/) name = "<clinit>"
    else if (declaration ~ /\(/) {
      name = substr(declaration, 1, index(declaration, "(") - 1)
      sub(/.* /, "", name)
      if (name ~ /\./) name = "<init>"
    } else {
      name = declaration
      sub(/;$/, "", name)
      sub(/ =.*/, "", name)
      sub(/.* /, "", name)
    }
    print "declares", current, name ":" $2
  }
  { previous = $0 }
' "$work/dump" >"$work/facts"

# The platform classes and members used, checked against the allowlist.
awk -v level="$level" -v allowlist_name="$(basename "$allowlist")" '
  FILENAME == ARGV[1] { if ($1 !~ /^#/ && NF >= 2 && !($2 in allowed)) allowed[$2] = $1; next }
  FILENAME == ARGV[2] { own[$1] = 1; classes++; next }
  $1 == "version" && $3 != 52 { problem[++problems] = $2 ": class file version " $3 ", not 52 (Java 8)" }
  $1 == "indy" { problem[++problems] = $2 ": invokedynamic (" $3 "): compile with --release 8, and a named or anonymous class for a lambda" }
  $1 == "super" { super[$2] = $3 }
  $1 == "declares" { declared[$2 " " $3] = 1 }
  $1 == "classref" && !($3 in own) { used[$3] = 1 }
  $1 == "memberref" { references[$3] = 1 }
  END {
    for (reference in references) {
      owner = substr(reference, 1, index(reference, ".") - 1)
      member = substr(reference, index(reference, ".") + 1)
      if (owner ~ /^\[/) continue  # an array clone()
      # Through the binding own classes, up to the platform class that has it.
      while (owner in own && !((owner " " member) in declared)) owner = super[owner]
      if (!(owner in own) && owner != "") used[owner "." member] = 1
    }
    for (entry in used) {
      checked++
      if (entry ~ /^org\/jetbrains\/annotations\//) continue  # class retention: never loaded at run time
      if (entry !~ /^javax?\//) problem[++problems] = entry ": neither the binding nor the platform has it"
      else if (!(entry in allowed))
        problem[++problems] = entry ": not in " allowlist_name " (add it with the API level it came in, if Android has it)"
      else if (allowed[entry] + 0 > level + 0)
        problem[++problems] = entry ": Android API level " allowed[entry] ", above " level
    }
    for (i = 1; i <= problems; i++) print "FAIL " problem[i] | "sort"
    close("sort")
    print classes " classes; " checked " platform classes and members checked against API level " level
    if (problems) { print "0 passed, 1 failed"; exit 1 }
    print "1 passed, 0 failed"
  }
' "$allowlist" "$work/classes" "$work/facts"
