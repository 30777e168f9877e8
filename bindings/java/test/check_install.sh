#!/usr/bin/env bash
# Installs the "java" component of BUILD into a fresh prefix and checks it:
# exactly the jar (share/java/appcheck.jar), its Javadoc and sources
# (appcheck-javadoc.jar, appcheck-sources.jar, beside it: an IDE shows the
# documentation from them) and the JNI library
# (<libdir>/jni/libappcheck_jni.so), the installed library as an APK carries
# it (check_jni_library.sh), and the two working together on the JVM with
# -Xcheck:jni: the library loads from java.library.path and refuses settings
# by name.
# Usage: check_install.sh BUILD CMAKE JAVA CHECK_JNI_LIBRARY NATIVE_HEADER
set -uo pipefail
build=$1 cmake=$2 java=$3 check_library=$4 header=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --component java --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
(cd "$prefix" && find . -type f | sort) >"$work/files"
echo "installed: $(echo $(cat "$work/files"))"
jar_file=$prefix/share/java/appcheck.jar
library=$(find "$prefix" -name libappcheck_jni.so)
if [ ! -f "$jar_file" ] || [ -z "$library" ] || [[ $library != */jni/libappcheck_jni.so ]] ||
   [ ! -f "$prefix/share/java/appcheck-javadoc.jar" ] || [ ! -f "$prefix/share/java/appcheck-sources.jar" ] ||
   [ "$(wc -l <"$work/files")" -ne 4 ]; then
  echo "FAIL the java component is not exactly share/java/appcheck.jar, appcheck-javadoc.jar, appcheck-sources.jar"
  echo "and <libdir>/jni/libappcheck_jni.so"
  echo "0 passed, 1 failed"
  exit 1
fi
# The Javadoc documents the client class, and the sources jar holds its source.
jar_tool=$(dirname "$(readlink -f "$java")")/jar  # the JDK's, beside its java
"$jar_tool" tf "$prefix/share/java/appcheck-javadoc.jar" | grep -qx 'net/appcheck/AppCheckClient.html' ||
  { echo "FAIL appcheck-javadoc.jar has no net/appcheck/AppCheckClient.html"; echo "0 passed, 1 failed"; exit 1; }
"$jar_tool" tf "$prefix/share/java/appcheck-sources.jar" | grep -qx 'net/appcheck/AppCheckClient.java' ||
  { echo "FAIL appcheck-sources.jar has no net/appcheck/AppCheckClient.java"; echo "0 passed, 1 failed"; exit 1; }
bash "$check_library" "$library" "$header" | sed '$d' || { echo "0 passed, 1 failed"; exit 1; }

cat >"$work/Probe.java" <<'JAVA'
import net.appcheck.AppCheckClient;
import net.appcheck.InvalidSettingsException;
import net.appcheck.Settings;

public class Probe {
    public static void main(String[] args) {
        try {
            AppCheckClient.open(Settings.builder().baseUrl("ftp://127.0.0.1").build()).close();
            System.out.println("accepted");
        } catch (InvalidSettingsException refused) {
            System.out.println("refused " + refused.setting());
        }
    }
}
JAVA
output=$(cd "$work" && timeout 60 "$java" -Xcheck:jni -Djava.library.path="$(dirname "$library")" -cp "$jar_file" \
  Probe.java 2>&1)
echo "the installed jar and library on the JVM: $output"
if [ "$output" != "refused baseUrl" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
