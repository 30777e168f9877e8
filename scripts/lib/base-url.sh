# The parts of an appcheck base URL, for the scripts that start the
# development service where the client will look for it. Sourced, not run.
# Nothing here reads a URL: configure reads the built-in one with the
# program's own URL reader and writes its parts to <build>/base-url.env.
#
#   base_url_load FILE              reads that file (a build tree's
#                                   base-url.env): sets base_url,
#                                   base_url_scheme (http or https),
#                                   base_url_host (IPv6 without brackets),
#                                   base_url_host_in_url (IPv6 in brackets)
#                                   and base_url_port (80 or 443 when the URL
#                                   gives none); fails when it is missing
#   base_url_with_port PORT         the loaded base URL with port PORT
#   wait_for_ready_file PID FILE [LOG]
#                                   waits (at most 10 s) until the server PID
#                                   has written its ready file; prints the
#                                   port it holds. Fails, showing LOG, when
#                                   the server ended or never became ready.
#   port_in_use_message PORT        says that PORT is taken, and what to do

base_url_load() {
  base_url= base_url_scheme= base_url_host= base_url_host_in_url= base_url_port=
  if [ ! -s "$1" ]; then
    echo "no base URL parts in $1 (written when the build is configured)" >&2
    return 1
  fi
  # shellcheck source=/dev/null
  source "$1"
}

base_url_with_port() {
  printf '%s://%s:%s\n' "$base_url_scheme" "$base_url_host_in_url" "$1"
}

wait_for_ready_file() {
  local pid=$1 file=$2 log=${3:-}
  for _ in $(seq 100); do
    if [ -s "$file" ]; then
      tr -d ' \n' <"$file"
      printf '\n'
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the server (pid $pid) did not become ready within 10 s" >&2
  [ -n "$log" ] && [ -f "$log" ] && cat "$log" >&2
  return 1
}

port_in_use_message() {
  echo "port $1 is already in use: another appcheck-devserver (or another program) is listening there." >&2
  echo "Stop it (for example: fuser -k $1/tcp), or build with another loopback APPCHECK_BASE_URL" >&2
  echo "(cmake -B build -DAPPCHECK_BASE_URL=https://127.0.0.1:28443): the development service follows it." >&2
}

# stop_process PID: asks the process to stop (SIGTERM), waits at most 5 s,
# then kills it; reaps it either way. An empty PID does nothing.
stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
