# Starts the development service on a free loopback port with a key pair
# and app key made for the run. Sourced, not run.
#
#   devserver_start DEVSERVER WORK [--tls-cert C --tls-key K | --plain] [more flags]
#       sets devserver_port, devserver_pid; WORK receives private.pem,
#       public.pem and app_key; the service's log is WORK/server.log
#   devserver_start_capi DEVSERVER WORK [more flags]
#       as devserver_start, over https when CAPI_TLS_CERT, CAPI_TLS_KEY and
#       CAPI_CA are set (else plain http); sets devserver_url and
#       devserver_ca (the CA file's path, or nothing), an array
#   devserver_stop
#
# shellcheck source=../../scripts/lib/base-url.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/base-url.sh"

# The codes the service answers at:
devserver_version_code=0123456789ABCDEF
devserver_announcement_code=FEDCBA9876543210

devserver_pid=
devserver_port=

devserver_keys() {
  local work=$1
  [ -s "$work/private.pem" ] && return 0
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/private.pem" 2>/dev/null &&
    openssl pkey -in "$work/private.pem" -pubout -out "$work/public.pem" &&
    openssl rand -hex 16 >"$work/app_key"
}

devserver_start() {
  local devserver=$1 work=$2
  shift 2
  devserver_keys "$work" || { echo "openssl could not make the key pair" >&2; return 1; }
  rm -f "$work/ready"
  "$devserver" --port 0 --ready-file "$work/ready" --key "$work/private.pem" --app-key "$(cat "$work/app_key")" \
    --version-code "$devserver_version_code" --announcement-code "$devserver_announcement_code" "$@" \
    2>>"$work/server.log" &
  devserver_pid=$!
  devserver_port=$(wait_for_ready_file "$devserver_pid" "$work/ready" "$work/server.log") || return 1
}

devserver_start_capi() {
  local devserver=$1 work=$2
  shift 2
  if [ -n "${CAPI_TLS_CERT:-}" ]; then
    devserver_start "$devserver" "$work" --tls-cert "$CAPI_TLS_CERT" --tls-key "$CAPI_TLS_KEY" "$@" || return 1
    devserver_url=https://127.0.0.1:$devserver_port
    devserver_ca=("$CAPI_CA")
  else
    devserver_start "$devserver" "$work" --plain "$@" || return 1
    devserver_url=http://127.0.0.1:$devserver_port
    devserver_ca=()
  fi
}

devserver_stop() {
  stop_process "$devserver_pid"
  devserver_pid=
}
