#!/usr/bin/env bash
# Installs the build into a prefix inside the build tree, then builds the
# consumer project against that prefix alone, once through find_package and
# once through pkg-config, and runs each against the development service.
# Usage: run_install.sh BUILD_DIR PREFIX DEVSERVER CMAKE C_COMPILER CXX_COMPILER [SANITIZE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../capi/devserver.sh
source "$here/../capi/devserver.sh"
build=$1 prefix=$2 devserver=$3 cmake=$4 cc=$5 cxx=$6 sanitize=${7:-}

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
work=$(mktemp -d "$prefix.work.XXXXXX")
trap 'set +e; devserver_stop; rm -rf "$work"' EXIT

# The installed headers stand alone: none of the library's own headers,
# OpenSSL or jsoncpp.
if grep -rnE '#include *["<](http|service|primitives|protocol|app|openssl|json)/' "$prefix/include/appcheck"; then
  echo "an installed header includes an internal or third-party header" >&2
  exit 1
fi
for expected in include/appcheck/appcheck.h include/appcheck/client.h lib/cmake/appcheck/appcheckConfig.cmake \
                lib/pkgconfig/appcheck.pc; do
  [ -f "$prefix/$expected" ] || { echo "not installed: $expected" >&2; exit 1; }
done

flags=()
if [ -n "$sanitize" ]; then flags=("-fsanitize=$sanitize"); fi

devserver_start "$devserver" "$work" --plain --latest-version 99999 --announcement "installed" >/dev/null
arguments=("http://127.0.0.1:$devserver_port" "$work/public.pem" "$(cat "$work/app_key")"
           "$devserver_version_code" "$devserver_announcement_code")

echo "-- find_package(appcheck)"
"$cmake" -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags[*]:-}" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/consumer/consumer" "${arguments[@]}"
"$work/consumer/consumer_c" "${arguments[@]}"

echo "-- pkg-config appcheck"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkg-config --exists --print-errors appcheck
read -r -a cflags <<<"$(pkg-config --cflags appcheck)"
read -r -a libs <<<"$(pkg-config --static --libs appcheck)"
# A shared libappcheck is found where it was installed.
libs+=("-Wl,-rpath,$(pkg-config --variable=libdir appcheck)")
"$cc" -std=c11 -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" "$here/consumer/consumer.c" \
  -o "$work/consumer_pc" "${libs[@]}"
"$work/consumer_pc" "${arguments[@]}"
"$cxx" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" "$here/consumer/consumer.cpp" \
  -o "$work/consumer_pc_cxx" "${libs[@]}"
"$work/consumer_pc_cxx" "${arguments[@]}"
echo "installed library: both ways verified"
