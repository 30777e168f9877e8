#!/usr/bin/env bash
# Runs the Java binding's test program on a real JVM with -Xcheck:jni against
# the development service over https, and fails on any JNI misuse the JVM
# reports, even when every check passed.
# Usage: run_binding_test.sh JAVA CLASSPATH LIBRARY_DIR DEVSERVER TLS_CERT TLS_KEY CA
set -uo pipefail
here=$(dirname "$0")
# shellcheck source=../../../tests/capi/devserver.sh
source "$here/../../../tests/capi/devserver.sh"
java=$1 classpath=$2 library_dir=$3 devserver=$4 cert=$5 key=$6 ca=$7

work=$(mktemp -d)
trap 'devserver_stop; rm -rf "$work"' EXIT

latest=99999
announcement=$'Java 绑定测试公告\n第二行'
devserver_start "$devserver" "$work" --tls-cert "$cert" --tls-key "$key" \
  --latest-version "$latest" --announcement "$announcement" || exit 1

timeout 300 "$java" -Xcheck:jni -Djava.library.path="$library_dir" -cp "$classpath" net.appcheck.test.BindingTest \
  "https://127.0.0.1:$devserver_port" "$work/public.pem" "$(cat "$work/app_key")" \
  "$devserver_version_code" "$devserver_announcement_code" "$ca" "$cert" "$latest" "$announcement" \
  >"$work/output" 2>&1
status=$?
cat "$work/output"
# -Xcheck:jni reports misuse as "WARNING in native method: ..." or "FATAL
# ERROR in native method: ...", and local references beyond the frame's
# capacity as "WARNING: JNI local refs: ...".
if grep -q -E 'in native method|JNI local refs' "$work/output"; then
  echo "the JVM reported JNI misuse (above)" >&2
  exit 1
fi
exit "$status"
