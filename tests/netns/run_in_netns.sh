#!/bin/sh
# run_in_netns.sh COMMAND [ARG...]
#
# Runs COMMAND in user, network and mount namespaces of its own: only the
# loopback interface exists (127.0.0.0/8, 192.0.2.1 and ::1), and name
# resolution is the one of this folder: hosts, resolv.conf (a name server on
# 127.0.0.1:53 that the command itself provides) and nsswitch.conf are
# bind-mounted over /etc's inside the namespace only.
#
# COMMAND sees APPCHECK_NETNS=ready. When the namespace cannot be set up
# (unshare not permitted, no ip tool, /etc not mountable) it runs outside with
# APPCHECK_NETNS=unavailable and the reason in APPCHECK_NETNS_REASON, so that
# tests can skip and say why instead of failing.
set -u

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1-}" = "--inside" ]; then
    shift
    why=""
    # Besides loopback, one IPv4 address that is not 127.0.0.1 (TEST-NET-1),
    # as on a host with IPv4 but no IPv6 beyond ::1: there, a resolver that
    # asks only for families with an address configured hides ::1.
    if ! out=$(ip link set lo up 2>&1 && ip addr add 192.0.2.1/32 dev lo 2>&1); then
        why="ip: $out"
    else
        for name in hosts resolv.conf nsswitch.conf; do
            if ! out=$(mount --bind "$here/$name" "/etc/$name" 2>&1); then
                why="mount --bind $name: $out"
                break
            fi
        done
    fi
    if [ -n "$why" ]; then
        APPCHECK_NETNS=unavailable APPCHECK_NETNS_REASON="$why" exec "$@"
    fi
    APPCHECK_NETNS=ready exec "$@"
fi

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if ! out=$(unshare -rnm true 2>&1); then
    APPCHECK_NETNS=unavailable APPCHECK_NETNS_REASON="unshare -rnm: $out" exec "$@"
fi
exec unshare -rnm /bin/sh "$here/run_in_netns.sh" --inside "$@"
