#!/usr/bin/env bash
# Unpacks Debian's jsoncpp source package into DEST_DIR (once) and prints the
# source tree's path, for -DAPPCHECK_JSONCPP_SOURCE_DIR: Debian ships jsoncpp
# only as a shared library, and APPCHECK_STATIC needs an archive.
# The source index goes to a private apt directory built from this machine's
# own apt sources; the system's apt configuration is left as it is.
# Usage: scripts/jsoncpp-source.sh DEST_DIR
set -euo pipefail
dest=${1:?usage: jsoncpp-source.sh DEST_DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

found() {
  local tree
  for tree in "$dest"/libjsoncpp-*/; do
    if [ -f "$tree/src/lib_json/json_value.cpp" ] && [ -f "$tree/include/json/json.h" ]; then
      echo "${tree%/}"
      return 0
    fi
  done
  return 1
}
found && exit 0

apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d"
# The same archives the system installs from, as source indexes.
shopt -s nullglob
for sources in /etc/apt/sources.list.d/*.sources; do
  sed -e 's/^Types:.*/Types: deb-src/' "$sources" >"$apt_dir/sources.list.d/$(basename "$sources")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n -e 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources.list"
else
  : >"$apt_dir/sources.list"
fi
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "Debug::NoLocking=1"
)
# A source without source indexes must not stop the others.
apt-get "${apt_options[@]}" -q update >"$apt_dir/update.log" 2>&1 || true
(cd "$dest" && apt-get "${apt_options[@]}" -q source libjsoncpp >"$apt_dir/source.log" 2>&1) || {
  echo "jsoncpp-source.sh: could not fetch the jsoncpp source package:" >&2
  tail -n 20 "$apt_dir/update.log" "$apt_dir/source.log" >&2
  exit 1
}
found || { echo "jsoncpp-source.sh: no jsoncpp source tree in $dest" >&2; exit 1; }
