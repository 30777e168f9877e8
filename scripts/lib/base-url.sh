# The parts of an appcheck base URL, for the scripts that start the
# development service where the client will look for it. Sourced, not run.
#
#   base_url_from_cache BUILD_DIR   APPCHECK_BASE_URL of that build
#   base_url_parse URL              sets base_url_scheme (http or https),
#                                   base_url_host (IPv6 without brackets) and
#                                   base_url_port (80 or 443 when not given);
#                                   returns 1 for a URL of another form
#   base_url_port_of URL_OR_PORT    the port of a URL, or a bare port as is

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
