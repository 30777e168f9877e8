#!/usr/bin/env bash
# Installs the Debian packages that a task needs, skipping what is present.
# Usage: scripts/install-deps.sh run|test
set -euo pipefail

run_packages=(build-essential cmake pkg-config openssl libssl-dev libjsoncpp-dev libcpp-httplib-dev)
test_packages=("${run_packages[@]}" libgtest-dev googletest clang libclang-rt-dev valgrind clang-format clang-tidy iproute2)

case "${1:-run}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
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
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
