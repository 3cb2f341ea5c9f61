#!/usr/bin/env bash
# Starts and stops the RPC servers of the tests: rpcbind (only when nothing answers on
# 127.0.0.1 port 111; then this fixture owns it and stops it again) and two instances of
# the test server, one speaking version 2 and one speaking version 1 only. Everything it
# starts is recorded under STATE_DIR, and stop ends exactly that.
#
#   rpc-fixture.sh start STATE_DIR SERVER PROGRAM_V2 PROGRAM_V1
#   rpc-fixture.sh stop  STATE_DIR PROGRAM_V2 PROGRAM_V1
set -euo pipefail

say() { echo "rpc-fixture: $*" >&2; }
die() { say "$*"; exit 1; }

rpcbind_answers() { rpcinfo -T tcp 127.0.0.1 100000 2 >/dev/null 2>&1; }

# The pid recorded in FILE when that process still runs the expected command.
recorded_pid() {
    local file=$1 command=$2 pid
    [ -f "$file" ] || return 0
    pid=$(tr -dc '0-9' <"$file")
    [ -n "$pid" ] || return 0
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$command"; then
        echo "$pid"
    fi
}

# Whether pid still runs (a zombie waiting for its parent counts as ended).
running() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_recorded() {
    local file=$1 command=$2 pid i
    pid=$(recorded_pid "$file" "$command")
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 100); do
            running "$pid" || break
            sleep 0.1
        done
        if running "$pid"; then
            say "$command ($pid) did not stop within 10 s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$file"
}

start_rpcbind() {
    local state_dir=$1 rpcbind i
    if rpcbind_answers; then
        return 0
    fi
    rpcbind=$(command -v rpcbind 2>/dev/null || echo /usr/sbin/rpcbind)
    [ -x "$rpcbind" ] || die "rpcbind not found (Debian package rpcbind)"
    mkdir -p /run/rpcbind
    # -h would keep its UDP sockets on 127.0.0.1, but Debian 12's rpcbind aborts with it.
    setsid "$rpcbind" -f </dev/null >"$state_dir/rpcbind.out" 2>&1 &
    echo $! >"$state_dir/rpcbind.pid"
    for i in $(seq 1 100); do
        rpcbind_answers && { say "rpcbind started (pid $(cat "$state_dir/rpcbind.pid"))"; return 0; }
        sleep 0.1
    done
    cat "$state_dir/rpcbind.out" >&2
    die "rpcbind did not answer on 127.0.0.1 within 10 s"
}

start_server() {
    local state_dir=$1 server=$2 program=$3 version=$4 name=$5 i
    rm -f "$state_dir/$name.ready"
    "$server" "$program" "$version" "$state_dir/$name.ready" </dev/null \
        >"$state_dir/$name.out" 2>&1 &
    echo $! >"$state_dir/$name.pid"
    for i in $(seq 1 100); do
        if [ -f "$state_dir/$name.ready" ] && rpcinfo -T tcp 127.0.0.1 "$program" "$version" >/dev/null 2>&1; then
            return 0
        fi
        running "$(cat "$state_dir/$name.pid")" || break
        sleep 0.1
    done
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
        stop_all "$(realpath -m "$2")" "$3" "$4"
        say "test servers stopped"
        ;;
    *)
        die "usage: $0 start STATE_DIR SERVER PROGRAM_V2 PROGRAM_V1 | stop STATE_DIR PROGRAM_V2 PROGRAM_V1"
        ;;
esac
