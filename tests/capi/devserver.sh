# Starts the development service on a free loopback port with a key pair
# and app key made for the run. Sourced, not run.
#
#   devserver_start DEVSERVER WORK [--tls-cert C --tls-key K | --plain] [more flags]
#       sets devserver_port, devserver_pid; WORK receives private.pem,
#       public.pem and app_key; the service's log is WORK/server.log
#   devserver_stop
#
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
  for _ in $(seq 100); do
    if [ -s "$work/ready" ]; then
      devserver_port=$(tr -dc 0-9 <"$work/ready")
      [ -n "$devserver_port" ] && return 0
    fi
    kill -0 "$devserver_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the development service did not become ready:" >&2
  cat "$work/server.log" >&2
  return 1
}

devserver_stop() {
  if [ -n "$devserver_pid" ]; then
    kill -TERM "$devserver_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$devserver_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$devserver_pid" 2>/dev/null
    wait "$devserver_pid" 2>/dev/null
    devserver_pid=
  fi
}
