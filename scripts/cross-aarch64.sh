#!/usr/bin/env bash
# Cross-builds appcheck for AArch64 Linux and runs its unit and end-to-end
# tests under qemu's user-mode emulator, and checks the JNI library an APK
# would carry; then builds the fully static appcheck for AArch64 (the file a
# phone runs from adb shell) and runs the end-to-end tests against that file
# too, the Android file layout's among them.
#
# Installs what it needs from Debian's packages (arm64 libraries through
# multiarch); packages already present are not touched again. The
# development service runs natively: it is built from the same tree with the
# same development keys as the cross build.
#
# Usage: scripts/cross-aarch64.sh [--no-static]
# Environment: APPCHECK_BUILD_ROOT (default: the source tree) holds the build
# directories build-aarch64, build-aarch64-static and build-native-devserver;
# APPCHECK_JOBS (default: nproc); APPCHECK_TEST_TIMEOUT seconds per test
# (default 300).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${APPCHECK_BUILD_ROOT:-$source_dir}
jobs=${APPCHECK_JOBS:-$(nproc)}
test_timeout=${APPCHECK_TEST_TIMEOUT:-300}
with_static=1
for argument in "$@"; do
  case $argument in
    --no-static) with_static=0 ;;
    *) echo "usage: $0 [--no-static]" >&2; exit 2 ;;
  esac
done

native_dir=$build_root/build-native-devserver
cross_dir=$build_root/build-aarch64
static_dir=$build_root/build-aarch64-static
toolchain=$source_dir/cmake/toolchains/aarch64-linux-gnu.cmake

step() { printf '\n== %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "cross-aarch64.sh: need root (or sudo) to run: $*" >&2
    return 1
  fi
}

# apt may be busy with another install for a while: wait, within bounds.
apt_get() {
  local attempt
  for attempt in $(seq 5); do
    if as_root env DEBIAN_FRONTEND=noninteractive \
         apt-get -q -o DPkg::Lock::Timeout=300 "$@"; then
      return 0
    fi
    echo "apt-get $1 failed (attempt $attempt); retrying in 10 s" >&2
    sleep 10
  done
  return 1
}

installed() {
  dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'
}

install_packages() {
  local wanted=(
    cmake g++ make pkg-config openssl dpkg-dev binutils iproute2 default-jdk-headless libjetbrains-annotations-java
    libssl-dev libjsoncpp-dev libcpp-httplib-dev
    g++-aarch64-linux-gnu
    libssl-dev:arm64 libjsoncpp-dev:arm64 libgtest-dev:arm64 libcpp-httplib-dev:arm64
  )
  if ! command -v qemu-aarch64 >/dev/null && ! command -v qemu-aarch64-static >/dev/null; then
    wanted+=(qemu-user)
  fi
  local missing=() package
  for package in "${wanted[@]}"; do
    installed "$package" || missing+=("$package")
  done
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    echo "all packages present"
    return 0
  fi
  echo "installing: ${missing[*]}"
  # Fresh lists: old ones may predate arm64 or name versions since replaced.
  apt_get update
  # Multi-Arch: same packages move the native twin to the same version.
  apt_get install -y --no-install-recommends "${missing[@]}"
}

# Both builds must embed the same development keys as the native service:
# configure generates them only where none exist, so seed them from it.
seed_development_keys() {
  local build_dir=$1 file
  mkdir -p "$build_dir/dev"
  for file in private.pem public.pem app_key.txt; do
    if ! cmp -s "$native_dir/dev/$file" "$build_dir/dev/$file"; then
      cp "$native_dir/dev/$file" "$build_dir/dev/$file"
    fi
  done
}

# The end-to-end test binds the fixed built-in port (18080): in a network
# namespace of its own it cannot meet another service on a shared machine.
in_private_network() {
  if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up && exec "$@"' bash "$@"
  else
    "$@"
  fi
}

# shellcheck source=lib/compiler-cache.sh
source "$source_dir/scripts/lib/compiler-cache.sh"
use_compiler_cache "$source_dir"

started=$SECONDS

step "packages"
install_packages

step "native development service ($native_dir)"
mkdir -p "$native_dir"
cmake -S "$source_dir" -B "$native_dir" -DAPPCHECK_WERROR=ON \
  -DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=ON >"$native_dir/configure.log" 2>&1 \
  || { cat "$native_dir/configure.log"; exit 1; }
cmake --build "$native_dir" -j "$jobs" --target appcheck-devserver
devserver=$native_dir/appcheck-devserver

# jsoncpp's sources, for the static programs and for the JNI library, which
# links jsoncpp into itself in every build.
jsoncpp_source=$("$source_dir/scripts/jsoncpp-source.sh" "$build_root/build-jsoncpp-source")

step "AArch64 cross build ($cross_dir)"
seed_development_keys "$cross_dir"
cmake -S "$source_dir" -B "$cross_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DAPPCHECK_WERROR=ON -DAPPCHECK_BUILD_TESTS=ON -DAPPCHECK_BUILD_DEVSERVER=OFF \
  -DAPPCHECK_DEVSERVER_EXECUTABLE="$devserver" -DAPPCHECK_JSONCPP_SOURCE_DIR="$jsoncpp_source"
cmake --build "$cross_dir" -j "$jobs"
readelf -h "$cross_dir/appcheck" | grep -q 'Machine:.*AArch64' \
  || { echo "cross-aarch64.sh: $cross_dir/appcheck is not an AArch64 program" >&2; exit 1; }

[ -f "$cross_dir/bindings/java/libappcheck_jni.so" ] \
  || { echo "cross-aarch64.sh: no AArch64 libappcheck_jni.so (no JDK found?)" >&2; exit 1; }

step "AArch64 tests under qemu (java.jni_library: the JNI library's dependencies and exports)"
# The configure checks run the host's cmake and test nothing of the target.
in_private_network ctest --test-dir "$cross_dir" --output-on-failure --timeout "$test_timeout" \
  -j "$jobs" --no-tests=error --exclude-regex '^configure\.'

if [ $with_static -eq 1 ]; then
  step "AArch64 fully static appcheck ($static_dir)"
  seed_development_keys "$static_dir"
  # -static: no loader, no C library to find; on a phone there is no glibc.
  cmake -S "$source_dir" -B "$static_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DAPPCHECK_WERROR=ON -DAPPCHECK_STATIC=ON -DAPPCHECK_FULLY_STATIC=ON -DAPPCHECK_JSONCPP_SOURCE_DIR="$jsoncpp_source" \
    -DAPPCHECK_BUILD_TESTS=ON -DAPPCHECK_BUILD_DEVSERVER=OFF \
    -DAPPCHECK_DEVSERVER_EXECUTABLE="$devserver" >"$static_dir/configure.log" 2>&1 \
    || { cat "$static_dir/configure.log"; exit 1; }
  # appcheck-e2e is the same program linked the same way, with its base URL
  # from the environment, for the end-to-end tests below; beside it the
  # Android layout's test runs the DNS proxy stand-in (under the emulator).
  cmake --build "$static_dir" -j "$jobs" --target appcheck appcheck-e2e appcheck-dns-proxy-standin
  needed=$(readelf -d "$static_dir/appcheck" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "shared libraries needed: ${needed:-none}"
  if [ -n "$needed" ] || readelf -l "$static_dir/appcheck" | grep -q 'program interpreter'; then
    echo "cross-aarch64.sh: the fully static appcheck still needs a loader or: $needed" >&2
    exit 1
  fi
  aarch64-linux-gnu-strip -o "$static_dir/appcheck.stripped" "$static_dir/appcheck"
  echo "size: $(stat -c %s "$static_dir/appcheck") bytes, stripped $(stat -c %s "$static_dir/appcheck.stripped") bytes"
  # Only the end-to-end tests: the unit tests were run above. e2e.android_layout
  # runs this file chrooted into a root laid out as a phone's.
  in_private_network ctest --test-dir "$static_dir" --output-on-failure --timeout "$test_timeout" --no-tests=error --tests-regex '^e2e\.'
fi

echo
echo "cross-aarch64.sh: AArch64 build and tests passed in $((SECONDS - started)) s"
