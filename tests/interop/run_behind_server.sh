#!/usr/bin/env bash
# The whole program (appcheck-e2e: the same program, its base URL from
# APPCHECK_TEST_BASE_URL) through real server software that nobody here
# wrote, started by this script as a foreground process of the test's user on
# a free loopback port, with its configuration written here at test time:
#
#   nginx      nginx terminates TLS in front of the development service, with
#              an ECDSA P-256 leaf under an intermediate, sent in order; the
#              whole run verifies, over one kept connection
#   haproxy    HAProxy terminates TLS 1.3 only and offers only P-384, which
#              the client does not send a key share for: the handshake goes
#              through a HelloRetryRequest, and the whole run verifies
#   nginx-502  nginx whose upstream is down answers 502: both queries fail,
#              and the result names the status
#   nginx-gzip nginx compresses the answer though the client never asked
#              (its front asks its back for gzip): both queries fail, and the
#              result names the coding
#
# Usage: run_behind_server.sh CASE SERVER_PROGRAM APPCHECK DEVSERVER BASE_URL_PARTS CURRENT_VERSION
# (BASE_URL_PARTS: the build's base-url.env, the built-in base URL's parts)
# The program trusts a root made here (APPCHECK_TEST_CA_FILE), under which
# the server's chain is issued.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/base-url.sh
source "$here/../../scripts/lib/base-url.sh"
case_name=$1 server=$2 appcheck=$3 devserver=$4 current_version=$6
base_url_load "$5" || exit 2

work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_process "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL $case_name: $*"
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
  done
  exit 1
}

# --- Certificates: a root, an intermediate under it, and an ECDSA P-256 leaf
# for 127.0.0.1 and localhost under the intermediate.
issue() {  # issue NAME ISSUER_CERT ISSUER_KEY EXTENSIONS
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/$1.key" 2>>"$work/openssl.log" &&
    openssl req -new -key "$work/$1.key" -subj "/O=appcheck interop tests/CN=$1" -out "$work/$1.csr" \
      2>>"$work/openssl.log" &&
    printf '%b' "$4" >"$work/$1.ext" &&
    openssl x509 -req -in "$work/$1.csr" -CA "$2" -CAkey "$3" -set_serial "0x$(openssl rand -hex 8)" -days 2 \
      -sha256 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>>"$work/openssl.log"
}
openssl ecparam -name prime256v1 -genkey -noout -out "$work/root.key" 2>>"$work/openssl.log" &&
  openssl req -x509 -new -key "$work/root.key" -subj "/O=appcheck interop tests/CN=root" -days 2 -sha256 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$work/root.pem" 2>>"$work/openssl.log" ||
  fail "cannot make the root"
issue intermediate "$work/root.pem" "$work/root.key" \
  'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' ||
  fail "cannot issue the intermediate"
issue leaf "$work/intermediate.pem" "$work/intermediate.key" \
  'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' ||
  fail "cannot issue the leaf"
cat "$work/leaf.pem" "$work/intermediate.pem" >"$work/chain.pem"

# --- The development service, plain HTTP behind the server.
"$devserver" --plain --port 0 --ready-file "$work/ready" --latest-version 99999 \
  --announcement $'经由代理的公告\n第二行' 2>>"$work/devserver.log" &
pids+=($!)
service_port=$(wait_for_ready_file "${pids[-1]}" "$work/ready" "$work/devserver.log") ||
  fail "the development service did not start"

# A port nothing listens on (the server may still lose a race for it: the
# caller tries again).
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htln "sport = :$port" 2>/dev/null)" ]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Waits (at most 10 s) until something accepts connections on the port, or
# the process has ended.
wait_listening() {
  local pid=$1 port=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

write_nginx_config() {  # PORT
  local upstream=$service_port front_extra="" back=""
  case "$case_name" in
    nginx-502)
      # Nothing listens there: the upstream is down.
      upstream=$(free_port) || fail "no free port"
      ;;
    nginx-gzip)
      # The front asks its back for gzip, which compresses the service's
      # text/plain answer; the front passes it on as it is.
      upstream=$(free_port) || fail "no free port"
      front_extra="proxy_set_header Accept-Encoding gzip;"
      back="server {
    listen 127.0.0.1:$upstream;
    gzip on;
    gzip_types text/plain;
    gzip_min_length 1;
    location / {
      proxy_pass http://127.0.0.1:$service_port;
    }
  }"
      ;;
  esac
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx.log info;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $work/chain.pem;
    ssl_certificate_key $work/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://127.0.0.1:$upstream;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      $front_extra
    }
  }
  $back
}
EOF
}

write_haproxy_config() {  # PORT
  cat "$work/chain.pem" "$work/leaf.key" >"$work/haproxy.pem"
  cat >"$work/haproxy.cfg" <<EOF
global
  log stderr format raw local0 warning
defaults
  mode http
  log global
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend tls
  bind 127.0.0.1:$1 ssl crt $work/haproxy.pem ssl-min-ver TLSv1.3 curves P-384 alpn http/1.1
  default_backend service
backend service
  server devserver 127.0.0.1:$service_port
EOF
}

# --- The server under test, on a free port (a few tries if it loses a race).
server_port=
for _ in 1 2 3 4 5; do
  port=$(free_port) || fail "no free port"
  case "$case_name" in
    nginx | nginx-502 | nginx-gzip)
      write_nginx_config "$port"
      "$server" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx.log" >>"$work/nginx.log" 2>&1 &
      ;;
    haproxy)
      write_haproxy_config "$port"
      "$server" -db -f "$work/haproxy.cfg" >>"$work/haproxy.log" 2>&1 &
      ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
  esac
  pid=$!
  pids+=("$pid")
  if wait_listening "$pid" "$port"; then
    server_port=$port
    break
  fi
  stop_process "$pid"
done
[ -n "$server_port" ] || fail "$case_name did not start"

# --- The whole program through it.
announcement=$'经由代理的公告\n第二行'
case "$case_name" in
  nginx-502 | nginx-gzip)
    printf '%s\n' 调用版本判断 请求失败 调用获取公告 请求失败 >"$work/expected"
    ;;
  *) {
  printf '%s\n' 调用版本判断 服务器响应获取版本号成功，开始验证 防劫持验证通过 时间戳验证通过
  printf '获取版本号成功\n最新版本号：%s\n' 99999
  printf '您当前版本\n版本号：%s\n' "$current_version"
  printf '%s\n' 版本过低 调用获取公告 服务器响应公告成功，开始验证 防劫持验证通过 时间戳验证通过
  printf '获取公告成功\n公告内容：%s\n' "$announcement"
} >"$work/expected" ;;
esac

APPCHECK_TEST_BASE_URL=$(base_url_with_port "$server_port")
if [ "$base_url_scheme" != https ] || { [ "$base_url_host" != 127.0.0.1 ] && [ "$base_url_host" != localhost ]; }; then
  echo "skipped: the leaf is for 127.0.0.1 and localhost, the base URL is $base_url"
  exit 77
fi
export APPCHECK_TEST_BASE_URL
export APPCHECK_TEST_CA_FILE="$work/root.pem"
timeout 60 "$appcheck" -v </dev/null >"$work/actual" 2>"$work/trace.log"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
diff -u "$work/expected" "$work/actual" || fail "console output differs (above)"

# What the trace says about the TLS the server spoke.
trace_has() {
  grep -q -- "$1" "$work/trace.log" || fail "the trace does not say: $1"
}
trace_has "server certificate: CN=leaf,O=appcheck interop tests"
case "$case_name" in
  nginx) trace_has "TLS handshake in .*: TLSv1.3" ;;
  haproxy) trace_has "TLS handshake in .*: TLSv1.3, .*after a HelloRetryRequest" ;;
  nginx-502)
    trace_has "version check: RequestFailed: .*HTTP 502 Bad Gateway"
    trace_has "announcement: RequestFailed: .*HTTP 502 Bad Gateway"
    ;;
  nginx-gzip)
    trace_has "version check: RequestFailed: .*gzip"
    trace_has "announcement: RequestFailed: .*gzip"
    ;;
esac
# A complete answer keeps the connection for the second query.
[ "$(grep -c '^appcheck: connected to' "$work/trace.log")" -eq 1 ] || fail "the run did not keep its one connection"
echo "PASS $case_name"
