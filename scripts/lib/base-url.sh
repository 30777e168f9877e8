# The parts of an appcheck base URL, for the scripts that start the
# development service where the client will look for it. Sourced, not run.
#
#   base_url_from_cache BUILD_DIR   APPCHECK_BASE_URL of that build
#   base_url_parse URL              sets base_url_scheme (http or https),
#                                   base_url_host (IPv6 without brackets) and
#                                   base_url_port (80 or 443 when not given);
#                                   returns 1 for a URL of another form
#   base_url_port_of URL_OR_PORT    the port of a URL, or a bare port as is
#   base_url_with_port URL PORT     URL with its port replaced by PORT
#   wait_for_ready_file PID FILE [LOG]
#                                   waits (at most 10 s) until the server PID
#                                   has written its ready file; prints the
#                                   port it holds. Fails, showing LOG, when
#                                   the server ended or never became ready.
#   port_in_use_message PORT        says that PORT is taken, and what to do

base_url_from_cache() {
  sed -n 's|^APPCHECK_BASE_URL:STRING=||p' "$1/CMakeCache.txt"
}

base_url_parse() {
  local url=$1 authority
  base_url_scheme= base_url_host= base_url_port=
  if [[ $url =~ ^([A-Za-z]+)://(.*)$ ]]; then
    base_url_scheme=${BASH_REMATCH[1],,}
    authority=${BASH_REMATCH[2]}
  else
    return 1
  fi
  case "$base_url_scheme" in http | https) ;; *) return 1 ;; esac
  if [[ $authority =~ ^\[([0-9A-Fa-f:.]+)\](:([0-9]+))?$ ]] ||
     [[ $authority =~ ^([A-Za-z0-9._-]+)(:([0-9]+))?$ ]]; then
    base_url_host=${BASH_REMATCH[1]}
    base_url_port=${BASH_REMATCH[3]}
  else
    return 1
  fi
  if [ -z "$base_url_port" ]; then
    if [ "$base_url_scheme" = https ]; then base_url_port=443; else base_url_port=80; fi
  fi
}

base_url_port_of() {
  if [[ $1 =~ ^[0-9]+$ ]]; then
    printf '%s\n' "$1"
  else
    base_url_parse "$1" || return 1
    printf '%s\n' "$base_url_port"
  fi
}

base_url_with_port() {
  base_url_parse "$1" || return 1
  local host=$base_url_host
  [[ $host == *:* ]] && host="[$host]"
  printf '%s://%s:%s\n' "$base_url_scheme" "$host" "$2"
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
