#!/bin/sh
# Runs one vask socket test in a network namespace of its own: only "lo", up, with multicast
# on and the multicast and broadcast routes on it, so fixed ports cannot collide between
# tests running at once and no datagram reaches a real interface. Multicasts leave from
# 127.0.0.1, the address by which a client knows a server's multicasts (without a source on
# the route they would leave from 0.0.0.0). Where no namespace can be made the test is skipped
# (exit 77), never run on the host's interfaces.
# Usage: netns-run.sh <test program> [arguments]
case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;  # listing the tests opens no socket
esac
if ! unshare --net true 2>/dev/null; then
    echo "SKIPPED: no private network namespace can be made (needs root)"
    exit 77
fi
exec unshare --net sh -c '
    ip link set lo up && ip link set lo multicast on &&
    ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && ip route add 255.255.255.255 dev lo || exit 1
    exec "$@"' netns-run "$@"
