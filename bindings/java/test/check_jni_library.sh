#!/usr/bin/env bash
# Checks libappcheck_jni as an APK carries it, alone in jniLibs/<abi>/:
#  - the shared libraries it needs are the C library's and the loader's only
#    (glibc: libc.so.6, libm.so.6, ld-linux-*.so.*; Bionic: libc.so, libm.so,
#    libdl.so, liblog.so), never OpenSSL's, jsoncpp's or the C++ runtime's;
#  - it exports the JNI entry points and nothing else: JNI_OnLoad,
#    JNI_OnUnload and one Java_ function per native method of the header
#    javac -h wrote, no more, no fewer.
# readelf reads any target's files, so a cross build checks its own library.
# Usage: check_jni_library.sh LIBRARY NATIVE_HEADER
set -uo pipefail
library=$1 header=$2
readelf=${READELF:-readelf}

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
[ -r "$header" ] || { echo "no native header $header"; exit 1; }

machine=$("$readelf" -h "$library" | sed -n 's/^ *Machine: *//p')
needed=$("$readelf" -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
echo "$library ($machine, $(stat -c %s "$library") bytes) needs: $(echo $needed)"
allowed='^(libc\.so(\.6)?|libm\.so(\.6)?|libdl\.so|liblog\.so|ld-linux[-a-z0-9_]*\.so\.[0-9]+)$'
for library_needed in $needed; do
  [[ $library_needed =~ $allowed ]] || fail "needs $library_needed, which an APK cannot carry beside it"
done

# Defined dynamic symbols, without their versions.
exported=$("$readelf" --dyn-syms -W "$library" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u)
expected=$( (grep -o 'Java_net_appcheck_[A-Za-z0-9_]*' "$header"; printf '%s\n' JNI_OnLoad JNI_OnUnload) | sort -u)
echo "exports: $(echo $exported)"
extra=$(comm -23 <(echo "$exported") <(echo "$expected"))
missing=$(comm -13 <(echo "$exported") <(echo "$expected"))
[ -z "$extra" ] || fail "exports more than the JNI entry points: $(echo $extra)"
[ -z "$missing" ] || fail "does not export: $(echo $missing)"

# Never unmapped while a name lookup a call gave up on may still run in it.
"$readelf" -d "$library" | grep -q 'FLAGS_1.*NODELETE' || fail "not linked -z nodelete"

if [ "$failures" -eq 0 ]; then
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
