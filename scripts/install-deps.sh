#!/usr/bin/env bash
# Installs the Debian packages that a task needs, skipping what is present.
# Usage: scripts/install-deps.sh run|test
set -euo pipefail

run_packages=(build-essential cmake pkg-config openssl libssl-dev libjsoncpp-dev libcpp-httplib-dev)
# Real servers the interop tests start on free ports themselves: nginx,
# HAProxy and a second TLS implementation (gnutls-serv); and two forward
# proxies (tinyproxy-bin: the program alone, no system service; squid, whose
# service policy-rc.d below keeps from starting: the tests run it as a plain
# process with a configuration of their own); and a JDK for the Java
# binding and the JVM its test runs on, with JetBrains' nullability
# annotations it is compiled with and the Kotlin compiler that compiles its
# Kotlin example; ccache, so that a fresh build directory recompiles only
# what changed; groff, to check the manual pages; libabigail's tools
# (abidw, abidiff), which hold the shared library's interface to its
# baseline; setfacl (acl), for the kept-answer tests to grant another user
# a directory; doxygen, for the API reference.
test_packages=("${run_packages[@]}" libgtest-dev googletest clang libclang-rt-dev valgrind clang-format clang-tidy iproute2
  nginx-light haproxy gnutls-bin tinyproxy-bin squid default-jdk-headless libjetbrains-annotations-java kotlin ccache
  groff-base abigail-tools acl doxygen)

case "${1:-run}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

# The fast check, one query for every package: apt runs only for what it
# does not list as installed (every run of scripts/test.sh comes here).
declare -A installed=()
while read -r state package; do
  [ "$state" = ii ] && installed[${package%%:*}]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for package in "${wanted[@]}"; do
  [ -n "${installed[$package]:-}" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "missing packages (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
# The servers are for the tests to start as plain processes: their packages
# must not start (or enable) system services. policy-rc.d saying 101 keeps
# invoke-rc.d from doing so, unless the machine already has one.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  added_policy=1
fi
status=0
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
  status=$?
[ "$added_policy" = 1 ] && "${sudo[@]}" rm -f "$policy"
exit "$status"
