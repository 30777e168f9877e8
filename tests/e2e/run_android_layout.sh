#!/usr/bin/env bash
# Runs the appcheck program as Android runs it: chrooted into a root laid out
# like a phone's, in user, network and mount namespaces of the test's own.
# The root has /etc as a link to /system/etc, a phone's /etc/hosts, no
# /etc/ssl, no /etc/resolv.conf and no /etc/nsswitch.conf, and the trust
# anchors in Android's directories under their old (pre-1.0) subject hash.
# The service's CA exists nowhere else, and the program trusts the platform's
# store (APPCHECK_TEST_CA_FILE set and empty), so only a program that finds
# Android's store verifies it. Beside Android's directories the root has a
# /dev of its own (the host's null, zero, random and urandom, and
# /dev/socket) and /proc, and for a static program nothing else of the
# host's but the emulator and the libraries it loads; a dynamically linked
# build gets the host's /usr (its loader and libraries).
#
# Names: where a row has it, a stand-in for Android's DNS proxy (netd's
# dnsproxyd) listens on the root's /dev/socket/dnsproxyd and answers from a
# table of its own, which alone knows the service's name, or misbehaves on
# demand; without it, the phone's /etc/hosts is all there is. A row with
# /etc/resolv.conf (a Linux layout) must never ask the stand-in.
#
# Usage: run_android_layout.sh APPCHECK DEVSERVER CURRENT_VERSION STANDIN [EMULATOR...]
# (STANDIN: the appcheck-dns-proxy-standin program, run under EMULATOR too)
# Exit status 77 (a skip) where the namespaces cannot be made.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1-}" != --inside ]; then
  if ! why=$(unshare -rnm true 2>&1); then
    echo "SKIP: user, network and mount namespaces are not permitted here (unshare -rnm: $why)"
    exit 77
  fi
  exec unshare -rnm bash "$0" --inside "$@"
fi
shift

# shellcheck source=../../scripts/lib/base-url.sh
source "$here/../../scripts/lib/base-url.sh"
unset https_proxy HTTPS_PROXY http_proxy no_proxy NO_PROXY SSL_CERT_DIR SSL_CERT_FILE
appcheck=$1 devserver=$2 current_version=$3 standin_program=$4
shift 4
emulator=("$@")
static_program=1
readelf -l "$appcheck" | grep -q 'program interpreter' && static_program=0
chroot_program=$(command -v chroot)
# OpenSSL's directory (Debian's build for every architecture: /usr/lib/ssl).
openssl_dir=$(openssl version -d | sed -n 's/^OPENSSLDIR: "\(.*\)"$/\1/p')

ip link set lo up || { echo "cannot bring up loopback in the namespace"; exit 1; }
work=$(mktemp -d)
server='' standin=''
# Stops the stand-in: it ends at once on SIGTERM; a zombie counts as gone.
stop_standin() {
  [ -n "$standin" ] || return 0
  kill -TERM "$standin" 2>/dev/null
  local state
  for _ in $(seq 50); do
    state=$(cut -d' ' -f3 "/proc/$standin/stat" 2>/dev/null) || break
    [ "$state" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$standin" 2>/dev/null
  wait "$standin" 2>/dev/null
  standin=
}
cleanup() {
  stop_standin
  stop_process "$server"
  if mountpoint -q "$work/dev" 2>/dev/null; then umount -l "$work/dev"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- A CA that only the Android store holds, and the service's certificate.
make_ca() {  # NAME SUBJECT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
make_ca ca "/CN=appcheck test root in the Android store only" || exit 1
make_ca decoy "/CN=appcheck test root nobody uses" || exit 1
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null || exit 1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:%s,DNS:%s\nextendedKeyUsage=serverAuth\n' \
  service.android.test dual.android.test >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null || exit 1
old_hash() { openssl x509 -subject_hash_old -noout -in "$1"; }

latest=99999
announcement=$'安卓目录布局测试公告\n第二行'
"$devserver" --port 0 --ready-file "$work/ready" --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
  --latest-version "$latest" --announcement "$announcement" 2>>"$work/server.log" &
server=$!
port=$(wait_for_ready_file "$server" "$work/ready" "$work/server.log") || exit 1

# A /dev for the roots, made once, so that /dev/socket is theirs alone: the
# host's null, zero, random and urandom, and socket/ for the stand-in.
devices=$work/dev
mkdir "$devices" && mount -t tmpfs -o mode=755 dev "$devices" && mkdir "$devices/socket" || exit 1
for file in null zero random urandom; do
  touch "$devices/$file" && mount --bind "/dev/$file" "$devices/$file" || exit 1
done

# --- The root. STORE names where the CA goes: system (Android 7 to 13),
# apex (Android 14 on; the system image's directory then holds only the
# decoy), or linux (OpenSSL's directory exists, as on any Linux: the program
# must keep to it, where the CA is not).
root=$work/root
make_root() {  # STORE NAMES
  rm -rf "$root"
  mkdir -p "$root"/{system/etc/security/cacerts,data/local/tmp,dev,proc,usr}
  ln -s system/etc "$root/etc"
  printf '127.0.0.1       localhost\n::1             ip6-localhost\n' >"$root/system/etc/hosts"
  if [ "$2" = resolv.conf ]; then
    # A Linux layout: glibc's own resolver, the service's name in the hosts
    # file, a name server nobody runs.
    printf '127.0.0.1       service.android.test\n' >>"$root/system/etc/hosts"
    printf 'nameserver 127.0.0.1\n' >"$root/system/etc/resolv.conf"
    printf 'hosts: files dns\n' >"$root/system/etc/nsswitch.conf"
  fi
  local system_store=$root/system/etc/security/cacerts
  case $1 in
    system) cp "$work/ca.pem" "$system_store/$(old_hash "$work/ca.pem").0" ;;
    apex)
      mkdir -p "$root/apex/com.android.conscrypt/cacerts"
      cp "$work/ca.pem" "$root/apex/com.android.conscrypt/cacerts/$(old_hash "$work/ca.pem").0"
      cp "$work/decoy.pem" "$system_store/$(old_hash "$work/decoy.pem").0"
      ;;
    linux)
      cp "$work/ca.pem" "$system_store/$(old_hash "$work/ca.pem").0"
      mkdir -p "$root/system/etc/ssl/certs"
      cp "$work/decoy.pem" "$root/system/etc/ssl/certs/$(openssl x509 -subject_hash -noout -in "$work/decoy.pem").0"
      # OpenSSL's directory, as Debian links it; the host's /usr has the link.
      if [ "$static_program" = 1 ]; then
        mkdir -p "$root$openssl_dir" && ln -s /etc/ssl/certs "$root$openssl_dir/certs"
      fi
      ;;
  esac
  local dir file
  if [ "$static_program" = 1 ]; then
    # The emulator is a program of the host's: it and what its loader loads.
    if [ ${#emulator[@]} -gt 0 ]; then
      for file in "${emulator[0]}" $(ldd "${emulator[0]}" 2>/dev/null | grep -o '/[^ ]*'); do
        cp --parents -L "$file" "$root" || return 1
      done
    fi
  else
    # Debian's /lib and /lib64 are links into /usr; elsewhere they are bound.
    for dir in lib lib64; do
      if [ -L "/$dir" ]; then
        ln -s "$(readlink "/$dir")" "$root/$dir"
      elif [ -d "/$dir" ]; then
        mkdir "$root/$dir" && mount --rbind "/$dir" "$root/$dir" || return 1
      fi
    done
    mount --rbind /usr "$root/usr" || return 1
  fi
  rm -f "$devices/socket/dnsproxyd"
  mount --rbind "$devices" "$root/dev" && mount --rbind /proc "$root/proc" || return 1
  cp "$appcheck" "$root/data/local/tmp/appcheck"
  if [ "$2" != none ]; then start_standin || return 1; fi
  return 0
}

# The stand-in proxy, on the roots' /dev/socket/dnsproxyd, with its table; its requests go to
# $work/requests.
start_standin() {
  rm -f "$work/standin.ready"
  : >"$work/requests"
  "${emulator[@]}" "$standin_program" "$devices/socket/dnsproxyd" "$work/standin.ready" "$work/requests" \
    service.android.test=127.0.0.1 dual.android.test=::1,127.0.0.1 \
    stall.android.test=stall cut.android.test=cut huge.android.test=huge flood.android.test=flood \
    refuse.android.test=refuse 2>>"$work/standin.log" &
  standin=$!
  local waited=0
  while [ ! -e "$work/standin.ready" ]; do
    if ! kill -0 "$standin" 2>/dev/null || [ $waited -ge 300 ]; then
      echo "the DNS proxy stand-in did not start:"; cat "$work/standin.log"; return 1
    fi
    sleep 0.1; waited=$((waited + 1))
  done
}
unmount_root() {
  local mounted
  stop_standin
  for mounted in usr dev proc lib lib64; do
    if mountpoint -q "$root/$mounted" 2>/dev/null; then umount -l "$root/$mounted"; fi
  done
  return 0
}

passed=0 failures=0
fail() {
  echo "FAIL $1"
  sed 's/^/  stderr: /' "$work/stderr"
  failures=$((failures + 1))
}

# run NAME STORE HOST NAMES TIMEOUT_MS: the program, -v, in the root; sets
# elapsed (ms, the program's run alone).
run() {
  if ! make_root "$2" "$4"; then
    echo "FAIL $1: the root could not be made"
    failures=$((failures + 1))
    unmount_root
    return 1
  fi
  local started
  started=$(date +%s%N)
  timeout 60 env -i PATH=/system/bin APPCHECK_TEST_BASE_URL="https://$3:$port" APPCHECK_TEST_CA_FILE= \
    APPCHECK_TEST_TIMEOUT_MS="$5" \
    "$chroot_program" "$root" "${emulator[@]}" /data/local/tmp/appcheck -v </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  elapsed=$((($(date +%s%N) - started) / 1000000))
  unmount_root
}

success_lines() {
  printf '%s\n' 调用版本判断 服务器响应获取版本号成功，开始验证 防劫持验证通过 时间戳验证通过
  printf '获取版本号成功\n最新版本号：%s\n' "$latest"
  printf '您当前版本\n版本号：%s\n' "$current_version"
  printf '%s\n' 版本过低 调用获取公告 服务器响应公告成功，开始验证 防劫持验证通过 时间戳验证通过
  printf '获取公告成功\n公告内容：%s\n' "$announcement"
}
success_lines >"$work/verified"
printf '%s\n' 调用版本判断 请求失败 调用获取公告 请求失败 >"$work/failed"

# NAME|STORE|HOST|EXPECTED|STDERR PATTERN|NAMES|TIMEOUT_MS|MOST SECONDS
# NAMES: none (no proxy, no resolv.conf), proxy (the stand-in) or
# resolv.conf (a Linux layout, the stand-in listening all the same).
# A stalled row waits out the deadline of both calls.
rows=(
  "the system image's store (Android 7 to 13)|system|127.0.0.1|verified||none|10000|10"
  "the updatable store before the system image's (Android 14 on)|apex|127.0.0.1|verified||none|10000|10"
  "no proxy, no resolv.conf: a name from the phone's /etc/hosts|system|localhost|verified||none|10000|10"
  "no proxy, no resolv.conf: a name not in /etc/hosts fails at once, saying why|system|checkin.example.test|failed|not in /etc/hosts, and there is neither /etc/resolv.conf nor Android's DNS proxy|none|10000|5"
  "OpenSSL's directory present: Linux, and the CA only Android has is not trusted|linux|127.0.0.1|failed|server certificate not trusted|none|10000|10"
  "the service by name through Android's DNS proxy|system|service.android.test|verified||proxy|10000|10"
  "a name with IPv6 and IPv4: IPv6 refused, IPv4 taken|system|dual.android.test|verified|\[::1\]:[0-9]+|proxy|10000|10"
  "an unknown name: the proxy's error in words|system|nowhere.android.test|failed|EAI_NODATA \(7\): no address associated with the name|proxy|10000|5"
  "the proxy stalls: each lookup ends at its deadline|system|stall.android.test|failed|no answer for stall.android.test before the deadline|proxy|1500|8"
  "the proxy closes mid-record|system|cut.android.test|failed|cut short after 0 records|proxy|10000|5"
  "the proxy announces a 2 GiB address|system|huge.android.test|failed|announces an address of 2147483647 bytes|proxy|10000|5"
  "the proxy sends records without end|system|flood.android.test|failed|more than 64 records|proxy|10000|5"
  "the proxy refuses the request|system|refuse.android.test|failed|refused the request: 501|proxy|10000|5"
  "a Linux layout with /etc/resolv.conf: the proxy's socket is never asked|system|service.android.test|verified||resolv.conf|10000|10"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name store host expected pattern names timeout_ms most <<<"$row"
  run "$name" "$store" "$host" "$names" "$timeout_ms" || continue
  if [ "$status" -ne 0 ]; then
    fail "$name: exit status $status"
  elif ! diff -u "$work/$expected" "$work/stdout"; then
    fail "$name: console output differs (above)"
  elif [ -n "$pattern" ] && ! grep -Eq "$pattern" "$work/stderr"; then
    fail "$name: no reason matching '$pattern' in the trace"
  elif [ "$names" = resolv.conf ] && [ -s "$work/requests" ]; then
    fail "$name: the stand-in was asked: $(head -c 300 "$work/requests")"
  elif [ "$names" = proxy ] && ! grep -qxF "getaddrinfo $host ^ 0 0 1 6 0" "$work/requests"; then
    fail "$name: the stand-in was not asked for $host: $(head -c 300 "$work/requests")"
  elif [ "$elapsed" -gt $((most * 1000)) ]; then
    fail "$name: took ${elapsed} ms"
  else
    reason=
    if [ "$expected" = failed ]; then reason=": $(grep -Eo "$pattern.{0,80}" "$work/stderr" | head -n 1)"; fi
    echo "ok   $name (${elapsed} ms)$reason"
    passed=$((passed + 1))
  fi
done

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
