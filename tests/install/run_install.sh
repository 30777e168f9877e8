#!/usr/bin/env bash
# Installs the build into a prefix inside the build tree, then builds the
# examples (examples/, the README's code) against that prefix alone, once
# through find_package and once through pkg-config, and runs each against
# the development service.
# Also: what is installed, and when the program is.
# Usage: run_install.sh SOURCE_DIR BUILD_DIR PREFIX DEVSERVER CMAKE C_COMPILER CXX_COMPILER [SANITIZE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../capi/devserver.sh
source "$here/../capi/devserver.sh"
source_dir=$1 build=$2 prefix=$3 devserver=$4 cmake=$5 cc=$6 cxx=$7 sanitize=${8:-}

rm -rf "$prefix"
work=$(mktemp -d "$prefix.work.XXXXXX")
trap 'set +e; devserver_stop; rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# This build holds the generated development keys: its program is not
# installed, and the install says why.
if [ -e "$prefix/bin/appcheck" ]; then
  echo "the program built with the development app key was installed" >&2
  exit 1
fi
grep -q "appcheck program is not installed: it holds the development app key" "$work/install.log" ||
  { echo "the install did not say why the program was left out:" >&2; cat "$work/install.log" >&2; exit 1; }
# Nothing installed holds the development app key.
dev_app_key=$(cat "$build/dev/app_key.txt")
if grep -rlaF "$dev_app_key" "$prefix"; then
  echo "the files above hold the development app key" >&2
  exit 1
fi
# The library component alone.
"$cmake" --install "$build" --prefix "$work/library-only" --component library >/dev/null
[ -f "$work/library-only/include/appcheck/appcheck.h" ] && [ ! -e "$work/library-only/bin" ] ||
  { echo "--component library installed more or less than the library" >&2; exit 1; }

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
"$cmake" -S "$source_dir/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags[*]:-}" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/examples" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$work/examples/check_in_cpp" "${arguments[@]}"
"$work/examples/check_in_c" "${arguments[@]}"

echo "-- pkg-config appcheck"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkg-config --exists --print-errors appcheck
# The headers need no other package's include path.
read -r -a cflags <<<"$(pkg-config --cflags appcheck)"
if [ "${#cflags[@]}" -ne 1 ] || [ "$(realpath -m "${cflags[0]#-I}")" != "$(realpath "$prefix/include")" ]; then
  echo "pkg-config --cflags appcheck gives more than appcheck's headers: ${cflags[*]}" >&2
  exit 1
fi
# A plain --libs links whichever kind was installed; --static too.
for how in --libs "--static --libs"; do
  read -r -a libs <<<"$(pkg-config $how appcheck)"
  # A shared libappcheck is found where it was installed.
  libs+=("-Wl,-rpath,$(pkg-config --variable=libdir appcheck)")
  "$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" "$source_dir/examples/check_in.c" \
    -o "$work/check_in_c_pc" "${libs[@]}" || { echo "pkg-config $how appcheck: the C program does not link" >&2; exit 1; }
  "$work/check_in_c_pc" "${arguments[@]}"
  "$cxx" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" "${cflags[@]}" "$source_dir/examples/check_in.cpp" \
    -o "$work/check_in_cpp_pc" "${libs[@]}" || { echo "pkg-config $how appcheck: the C++ program does not link" >&2; exit 1; }
  "$work/check_in_cpp_pc" "${arguments[@]}"
done
echo "installed library: both ways verified"

# A build with settings given explicitly installs its program, unless told
# not to; building the program alone is enough for the install (the
# README's quick start builds only the programs). That build makes the
# shared library, so the installed shared kind is checked too: its soname,
# what it exports, and a plain pkg-config --libs. One unoptimised build of
# the program, through the compiler launcher of this build (ccache) when it
# has one; the sanitizer builds leave it to the plain one.
[ -z "$sanitize" ] || exit 0
echo "-- a program built with explicit settings and a shared library, then installed"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/given.pem" 2>/dev/null
openssl pkey -in "$work/given.pem" -pubout -out "$work/given_public.pem"
given_build="$prefix.given"
given_prefix="$work/given-prefix"
given=("-DAPPCHECK_APP_KEY=0123456789abcdef0123456789abcdef" "-DAPPCHECK_PUBLIC_KEY_FILE=$work/given_public.pem"
       -DAPPCHECK_BASE_URL=https://checkin.example.net -DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=OFF
       -DAPPCHECK_BUILD_JAVA=OFF
       -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_CXX_COMPILER=$cxx"
       "-DCMAKE_C_COMPILER_LAUNCHER=${INSTALL_TEST_LAUNCHER:-}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${INSTALL_TEST_LAUNCHER:-}")
"$cmake" -S "$source_dir" -B "$given_build" "${given[@]}" -DAPPCHECK_INSTALL_PROGRAM=ON >"$work/given.log" 2>&1 &&
  "$cmake" --build "$given_build" --target appcheck -j2 >>"$work/given.log" 2>&1 &&
  "$cmake" --install "$given_build" --prefix "$given_prefix" >>"$work/given.log" 2>&1 ||
  { cat "$work/given.log" >&2; exit 1; }
for expected in bin/appcheck share/man/man1/appcheck.1 lib/libappcheck.so include/appcheck/appcheck.h; do
  [ -e "$given_prefix/$expected" ] || { echo "explicit settings: not installed: $expected" >&2; exit 1; }
done
major=$(sed -n 's/^#define APPCHECK_VERSION_MAJOR \([0-9]*\)$/\1/p' "$given_prefix/include/appcheck/version.h")
soname=$(objdump -p "$given_prefix/lib/libappcheck.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libappcheck.so.$major" ] || { echo "soname $soname, not libappcheck.so.$major" >&2; exit 1; }
bash "$here/../capi/exported_symbols.sh" nm "$given_prefix/lib/libappcheck.so" "$given_prefix/include"
read -r -a libs <<<"$(PKG_CONFIG_PATH="$given_prefix/lib/pkgconfig" pkg-config --libs appcheck)"
[ "${libs[*]: -1}" = "-lappcheck" ] ||
  { echo "the shared library's pkg-config --libs names more than libappcheck: ${libs[*]}" >&2; exit 1; }
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "-I$given_prefix/include" "$source_dir/examples/check_in.c" \
  -o "$work/check_in_shared" "${libs[@]}" "-Wl,-rpath,$given_prefix/lib" ||
  { echo "the shared library's pkg-config --libs does not link" >&2; exit 1; }
"$work/check_in_shared" "${arguments[@]}"
"$cmake" -S "$source_dir" -B "$given_build" -DAPPCHECK_INSTALL_PROGRAM=OFF >"$work/given.log" 2>&1 &&
  "$cmake" --install "$given_build" --prefix "$work/given-off" >>"$work/given.log" 2>&1 ||
  { cat "$work/given.log" >&2; exit 1; }
for left_out in bin/appcheck share/man/man1/appcheck.1; do
  [ ! -e "$work/given-off/$left_out" ] || { echo "APPCHECK_INSTALL_PROGRAM=OFF: $left_out is installed still" >&2; exit 1; }
done
echo "the program: installed with explicit settings only, and not with APPCHECK_INSTALL_PROGRAM=OFF"
