#!/usr/bin/env bash
# One configure with a loopback https base URL other than the default (a
# port the run script might suggest when 18443 is taken, and each loopback
# host) gives a program that verifies against the development service on
# that port: the build trusts the development CA it generates for any
# loopback URL. The program is built once, through this build's compiler
# launcher when it has one; each further URL is a reconfigure, which
# recompiles the built-in settings only. The service is this build's, given
# the configure's generated keys and certificate.
# Usage: other_port_test.sh SOURCE_DIR WORK_DIR SETTINGS_CHECKER DEVSERVER CXX_COMPILER [LAUNCHER]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../capi/devserver.sh
source "$here/../capi/devserver.sh"
# The program reads proxy variables; these runs go straight to the service.
unset https_proxy HTTPS_PROXY http_proxy no_proxy NO_PROXY
source_dir=$1 work=$2 checker=$3 devserver=$4 cxx=$5 launcher=${6:-}
rm -rf "$work" && mkdir -p "$work"
build=$work/build
trap 'devserver_stop; rm -rf "$work"' EXIT

if [ -n "$launcher" ]; then
  # Paths relative to the checkout, so that a later run hits the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source_dir} CCACHE_NOHASHDIR=1
fi
settings=(-DAPPCHECK_BUILD_TESTS=OFF -DAPPCHECK_BUILD_DEVSERVER=OFF -DAPPCHECK_BUILD_JAVA=OFF
  -DAPPCHECK_SETTINGS_CHECKER="$checker" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")

# free_port BIND: a port of BIND nothing listened on a moment ago (the
# service chose it, then stopped).
free_port() {
  devserver_start "$devserver" "$work" --plain --bind "$1" >/dev/null 2>&1 || return 1
  local port=$devserver_port
  devserver_stop
  echo "$port"
}

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

failures=0
passed=0

# check_url HOST BIND: configures for https://HOST:<a free port>, builds the
# program, starts the service on that port (bound to BIND) with what the
# configure generated, and compares the program's whole output. A port that
# was taken in between is given up for another, at most three times.
check_url() {
  local host=$1 bind=$2 port url status
  for _ in 1 2 3; do
    if ! port=$(free_port "$bind"); then
      if [ "$bind" = ::1 ]; then
        echo "skipped $host: no IPv6 loopback here"
        return
      fi
      echo "FAIL: no free port: $(cat "$work/server.log")"
      failures=$((failures + 1))
      return
    fi
    url="https://$host:$port"
    if ! cmake -S "$source_dir" -B "$build" "${settings[@]}" -DAPPCHECK_BASE_URL="$url" >"$work/build.log" 2>&1 ||
       ! cmake --build "$build" --target appcheck -j2 >>"$work/build.log" 2>&1; then
      echo "FAIL: $url: configure or build:"; tail -n 20 "$work/build.log"
      failures=$((failures + 1))
      return
    fi
    rm -f "$work/ready"
    : >"$work/server.log"
    "$devserver" --bind "$bind" --port "$port" --ready-file "$work/ready" --key "$build/dev/private.pem" \
      --app-key "$(cat "$build/dev/app_key.txt")" --version-code "$(cached APPCHECK_VERSION_API_CODE)" \
      --announcement-code "$(cached APPCHECK_ANNOUNCEMENT_API_CODE)" --tls-cert "$build/dev/server.pem" \
      --tls-key "$build/dev/server-key.pem" --latest-version 99999 --announcement "其他端口" 2>>"$work/server.log" &
    devserver_pid=$!
    if wait_for_ready_file "$devserver_pid" "$work/ready" >/dev/null 2>&1; then break; fi
    devserver_stop
    grep -q "in use" "$work/server.log" && continue
    echo "FAIL: $url: the service did not start:"; cat "$work/server.log"
    failures=$((failures + 1))
    return
  done
  [ -n "$devserver_pid" ] || { echo "FAIL: $url: every port was taken"; failures=$((failures + 1)); return; }
  {
    printf '%s\n' 调用版本判断 服务器响应获取版本号成功，开始验证 防劫持验证通过 时间戳验证通过
    printf '获取版本号成功\n最新版本号：99999\n您当前版本\n版本号：%s\n' "$(cached APPCHECK_CURRENT_VERSION)"
    printf '%s\n' 版本过低 调用获取公告 服务器响应公告成功，开始验证 防劫持验证通过 时间戳验证通过
    printf '获取公告成功\n公告内容：其他端口\n'
  } >"$work/expected"
  timeout 60 "$build/appcheck" </dev/null >"$work/actual" 2>"$work/stderr"
  status=$?
  devserver_stop
  if [ "$status" -ne 0 ] || ! diff -u "$work/expected" "$work/actual"; then
    echo "FAIL: $url: exit status $status, output above or: $(cat "$work/stderr")"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

check_url 127.0.0.1 127.0.0.1
check_url localhost 127.0.0.1
check_url '[::1]' ::1

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
