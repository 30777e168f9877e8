#!/usr/bin/env bash
# Runs the appcheck program as Android runs it: chrooted into a root laid out
# like a phone's, in user, network and mount namespaces of the test's own.
# The root has /etc as a link to /system/etc, a phone's /etc/hosts, no
# /etc/ssl, no /etc/resolv.conf and no /etc/nsswitch.conf, and the trust
# anchors in Android's directories under their old (pre-1.0) subject hash.
# The service's CA exists nowhere else, and the program trusts the platform's
# store (APPCHECK_TEST_CA_FILE set and empty), so only a program that finds
# Android's store verifies it. Beside Android's directories the root has /dev
# and /proc, and for a static program nothing else of the host's but the
# emulator and the libraries it loads; a dynamically linked build gets the
# host's /usr (its loader and libraries).
#
# Usage: run_android_layout.sh APPCHECK DEVSERVER CURRENT_VERSION [EMULATOR...]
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
appcheck=$1 devserver=$2 current_version=$3
shift 3
emulator=("$@")
static_program=1
readelf -l "$appcheck" | grep -q 'program interpreter' && static_program=0
chroot_program=$(command -v chroot)
# OpenSSL's directory (Debian's build for every architecture: /usr/lib/ssl).
openssl_dir=$(openssl version -d | sed -n 's/^OPENSSLDIR: "\(.*\)"$/\1/p')

ip link set lo up || { echo "cannot bring up loopback in the namespace"; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
  stop_process "$server"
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
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null || exit 1
old_hash() { openssl x509 -subject_hash_old -noout -in "$1"; }

latest=99999
announcement=$'安卓目录布局测试公告\n第二行'
"$devserver" --port 0 --ready-file "$work/ready" --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
  --latest-version "$latest" --announcement "$announcement" 2>>"$work/server.log" &
server=$!
port=$(wait_for_ready_file "$server" "$work/ready" "$work/server.log") || exit 1

# --- The root. STORE names where the CA goes: system (Android 7 to 13),
# apex (Android 14 on; the system image's directory then holds only the
# decoy), or linux (OpenSSL's directory exists, as on any Linux: the program
# must keep to it, where the CA is not).
root=$work/root
make_root() {  # STORE
  rm -rf "$root"
  mkdir -p "$root"/{system/etc/security/cacerts,data/local/tmp,dev,proc,usr}
  ln -s system/etc "$root/etc"
  printf '127.0.0.1       localhost\n::1             ip6-localhost\n' >"$root/system/etc/hosts"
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
  mount --rbind /dev "$root/dev" && mount --rbind /proc "$root/proc" || return 1
  cp "$appcheck" "$root/data/local/tmp/appcheck"
}
unmount_root() {
  local mounted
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

# run NAME STORE HOST: the program, -v, in the root; sets elapsed (s).
run() {
  local started=$SECONDS
  make_root "$2" || { echo "FAIL $1: the root could not be made"; failures=$((failures + 1)); return 1; }
  timeout 60 env -i PATH=/system/bin APPCHECK_TEST_BASE_URL="https://$3:$port" APPCHECK_TEST_CA_FILE= \
    "$chroot_program" "$root" "${emulator[@]}" /data/local/tmp/appcheck -v </dev/null >"$work/stdout" 2>"$work/stderr"
  status=$?
  elapsed=$((SECONDS - started))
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

# NAME STORE HOST EXPECTED [STDERR PATTERN]
rows=(
  "the system image's store (Android 7 to 13)|system|127.0.0.1|verified|"
  "the updatable store before the system image's (Android 14 on)|apex|127.0.0.1|verified|"
  "a name from the phone's /etc/hosts|system|localhost|verified|"
  "a name with no resolver configuration fails at once, saying so|system|checkin.example.test|failed|no /etc/resolv.conf.*address in the base URL.*NDK"
  "OpenSSL's directory present: Linux, and the CA only Android has is not trusted|linux|127.0.0.1|failed|server certificate not trusted"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name store host expected pattern <<<"$row"
  run "$name" "$store" "$host" || continue
  if [ "$status" -ne 0 ]; then
    fail "$name: exit status $status"
  elif ! diff -u "$work/$expected" "$work/stdout"; then
    fail "$name: console output differs (above)"
  elif [ -n "$pattern" ] && ! grep -Eq "$pattern" "$work/stderr"; then
    fail "$name: no reason matching '$pattern' in the trace"
  elif [ "$elapsed" -gt 10 ]; then
    fail "$name: took ${elapsed} s"
  else
    echo "ok   $name (${elapsed} s)"
    passed=$((passed + 1))
  fi
done

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
