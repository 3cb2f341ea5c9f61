#!/usr/bin/env bash
# Starts and stops the RPC servers of the tests: rpcbind (only when nothing answers on
# 127.0.0.1 port 111; then this fixture owns it and stops it again) and two instances of
# the test server, one speaking version 2 and one speaking version 1 only. Everything it
# starts is recorded under STATE_DIR, and stop ends exactly that.
#
#   rpc-fixture.sh start STATE_DIR SERVER PROGRAM_V2 PROGRAM_V1
#   rpc-fixture.sh stop  STATE_DIR PROGRAM_V2 PROGRAM_V1
set -euo pipefail

# shellcheck source=../fixture-lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../fixture-lib.sh"

rpcbind_answers() { rpcinfo -T tcp 127.0.0.1 100000 2 >/dev/null 2>&1; }

start_rpcbind() {
    local state_dir=$1 rpcbind
    if rpcbind_answers; then
        return 0
    fi
    rpcbind=$(command -v rpcbind 2>/dev/null || echo /usr/sbin/rpcbind)
    [ -x "$rpcbind" ] || die "rpcbind not found (Debian package rpcbind)"
    mkdir -p /run/rpcbind
    # -h would keep its UDP sockets on 127.0.0.1, but Debian 12's rpcbind aborts with it.
    setsid "$rpcbind" -f </dev/null >"$state_dir/rpcbind.out" 2>&1 &
    echo $! >"$state_dir/rpcbind.pid"
    if wait_for 10 rpcbind_answers; then
        say "rpcbind started (pid $(cat "$state_dir/rpcbind.pid"))"
        return 0
    fi
    cat "$state_dir/rpcbind.out" >&2
    die "rpcbind did not answer on 127.0.0.1 within 10 s"
}

# Whether the server recorded as FILE_STEM.pid is ready and registered; 2 once it has ended.
server_registered() {
    local stem=$1 program=$2 version=$3
    if [ -f "$stem.ready" ] && rpcinfo -T tcp 127.0.0.1 "$program" "$version" >/dev/null 2>&1; then
        return 0
    fi
    running "$(cat "$stem.pid")" || return 2
    return 1
}

start_server() {
    local state_dir=$1 server=$2 program=$3 version=$4 name=$5
    local environment
    rm -f "$state_dir/$name.ready" "$state_dir/$name.report".*
    mapfile -t environment < <(reports_to "$state_dir/$name.report")
    env "${environment[@]}" "$server" "$program" "$version" "$state_dir/$name.ready" </dev/null \
        >"$state_dir/$name.out" 2>&1 &
    echo $! >"$state_dir/$name.pid"
    if wait_for 10 server_registered "$state_dir/$name" "$program" "$version"; then
        return 0
    fi
    cat "$state_dir/$name.out" >&2
    die "test server $name (program $program version $version) did not come up"
}

stop_all() {
    local state_dir=$1 program_v2=$2 program_v1=$3
    stop_recorded "$state_dir/server-v2.pid" kavro_rpc_test_server
    stop_recorded "$state_dir/server-v1.pid" kavro_rpc_test_server
    # A server that was killed leaves its registration behind.
    if rpcbind_answers; then
        rpcinfo -d "$program_v2" 2 >/dev/null 2>&1 || true
        rpcinfo -d "$program_v1" 1 >/dev/null 2>&1 || true
    fi
    stop_recorded "$state_dir/rpcbind.pid" rpcbind
}

case "${1:-}" in
    start)
        [ $# -eq 5 ] || die "usage: $0 start STATE_DIR SERVER PROGRAM_V2 PROGRAM_V1"
        state_dir=$(realpath -m "$2")
        mkdir -p "$state_dir"
        stop_all "$state_dir" "$4" "$5"
        start_rpcbind "$state_dir"
        start_server "$state_dir" "$3" "$4" 2 server-v2
        start_server "$state_dir" "$3" "$5" 1 server-v1
        say "test servers registered: program $4 version 2, program $5 version 1"
        ;;
    stop)
        [ $# -eq 4 ] || die "usage: $0 stop STATE_DIR PROGRAM_V2 PROGRAM_V1"
        state_dir=$(realpath -m "$2")
        stop_all "$state_dir" "$3" "$4"
        say "test servers stopped"
        status=0
        for name in server-v2 server-v1; do
            reports_fail "$state_dir/$name.report" || status=1
        done
        exit $status
        ;;
    *)
        die "usage: $0 start STATE_DIR SERVER PROGRAM_V2 PROGRAM_V1 | stop STATE_DIR PROGRAM_V2 PROGRAM_V1"
        ;;
esac
