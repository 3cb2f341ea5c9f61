#!/usr/bin/env bash
# Starts and stops the name-service directory of the tests: a private slapd on
# 127.0.0.1:389 (the client cannot be given another port) with its own configuration,
# schema and databases under STATE_DIR. It never touches a system slapd: when port 389 is
# taken by anything it did not start itself, it says so and fails.
#
#   slapd-fixture.sh start STATE_DIR BASE_DN
#   slapd-fixture.sh stop  STATE_DIR
set -euo pipefail

readonly here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly address=127.0.0.1
readonly port=389
# Names the state directory of the instance that holds the port, so that a run of another
# build tree (or an interrupted run) can stop exactly that instance and nothing else.
readonly owner_file=/tmp/kavro-ens-slapd.owner

say() { echo "slapd-fixture: $*" >&2; }
die() { say "$*"; exit 1; }

slapd_binary() {
    command -v slapd 2>/dev/null || { [ -x /usr/sbin/slapd ] && echo /usr/sbin/slapd; } ||
        die "slapd not found (Debian package slapd)"
}

# The pid of the slapd running with STATE_DIR's configuration, or nothing.
instance_pid() {
    local state_dir=$1 pid
    pid=$(tr -dc '0-9' 2>/dev/null <"$state_dir/slapd.pid") || return 0
    [ -n "$pid" ] || return 0
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "-f $state_dir/slapd.conf"; then
        echo "$pid"
    fi
}

stop_instance() {
    local state_dir=$1 pid i
    pid=$(instance_pid "$state_dir")
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 100); do
            [ -d "/proc/$pid" ] || break
            sleep 0.1
        done
        if [ -d "/proc/$pid" ]; then
            say "slapd $pid did not stop within 10 s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
            for i in $(seq 1 50); do
                [ -d "/proc/$pid" ] || break
                sleep 0.1
            done
        fi
    fi
    rm -f "$state_dir/slapd.pid"
    if [ -f "$owner_file" ] && [ "$(cat "$owner_file")" = "$state_dir" ]; then
        rm -f "$owner_file"
    fi
}

# Asks the socket table and also tries to connect: some sandboxes hide listeners from ss.
port_in_use() {
    if command -v ss >/dev/null 2>&1 && [ -n "$(ss -H -ltn "sport = :$port" 2>/dev/null)" ]; then
        return 0
    fi
    timeout 2 bash -c "exec 3<>/dev/tcp/$address/$port" 2>/dev/null
}

write_config() {
    local state_dir=$1 base_dn=$2
    {
        echo "include /etc/ldap/schema/core.schema"
        echo "include $here/kavro-ens.schema"
        echo "pidfile $state_dir/slapd.pid"
        echo "argsfile $state_dir/slapd.args"
        if [ -e /usr/lib/ldap/back_mdb.la ] || [ -e /usr/lib/ldap/back_mdb.so ]; then
            echo "modulepath /usr/lib/ldap"
            echo "moduleload back_mdb"
        fi
        echo "loglevel none"
        echo "database mdb"
        echo "suffix \"o=Epics\""
        echo "rootdn \"cn=admin,o=Epics\""
        echo "directory $state_dir/epics-db"
        echo "maxsize 16777216"
        echo "database mdb"
        echo "suffix \"$base_dn\""
        echo "rootdn \"cn=admin,$base_dn\""
        echo "directory $state_dir/ens-db"
        echo "maxsize 16777216"
    } >"$state_dir/slapd.conf"
}

load_directory() {
    local state_dir=$1 base_dn=$2 slapadd root_rdn
    slapadd="$(dirname "$(slapd_binary)")/slapadd"
    [ -x "$slapadd" ] || slapadd=$(command -v slapadd) || die "slapadd not found"
    rm -rf "$state_dir/ens-db" "$state_dir/epics-db"
    mkdir -p "$state_dir/ens-db" "$state_dir/epics-db"

    root_rdn=${base_dn%%,*}
    sed -e "s|@BASE_DN@|$base_dn|g" \
        -e "s|@ROOT_ATTR@|$(echo "${root_rdn%%=*}" | tr -d ' ')|g" \
        -e "s|@ROOT_VALUE@|${root_rdn#*=}|g" \
        "$here/ens-directory.ldif" >"$state_dir/ens-directory.ldif"

    "$slapadd" -q -f "$state_dir/slapd.conf" -b "$base_dn" -l "$state_dir/ens-directory.ldif" \
        >"$state_dir/slapadd.log" 2>&1 || { cat "$state_dir/slapadd.log" >&2; die "loading $base_dn failed"; }
    "$slapadd" -q -f "$state_dir/slapd.conf" -b "o=Epics" -l "$here/epics-records.ldif" \
        >>"$state_dir/slapadd.log" 2>&1 || { cat "$state_dir/slapadd.log" >&2; die "loading o=Epics failed"; }
}

wait_until_serving() {
    local state_dir=$1 base_dn=$2 i
    for i in $(seq 1 100); do
        if [ -n "$(instance_pid "$state_dir")" ] &&
            ldapsearch -x -LLL -H "ldap://$address:$port/" -b "$base_dn" -s base dn \
                >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

start() {
    local state_dir=$1 base_dn=$2 slapd other
    slapd=$(slapd_binary)
    mkdir -p "$state_dir"

    stop_instance "$state_dir"
    if [ -f "$owner_file" ]; then
        other=$(cat "$owner_file")
        if [ -n "$other" ] && [ -n "$(instance_pid "$other")" ]; then
            say "stopping the test directory left running by $other"
            stop_instance "$other"
        fi
        rm -f "$owner_file"
    fi

    if port_in_use; then
        say "port $port on this machine is taken by a process this fixture did not start:"
        ss -ltnp "sport = :$port" >&2 2>/dev/null || true
        die "refusing to use it; stop that LDAP server (for example a system slapd) and run again"
    fi

    write_config "$state_dir" "$base_dn"
    load_directory "$state_dir" "$base_dn"

    "$slapd" -f "$state_dir/slapd.conf" -h "ldap://$address:$port/" \
        </dev/null >"$state_dir/slapd.out" 2>&1 ||
        { cat "$state_dir/slapd.out" >&2; die "slapd did not start"; }

    if ! wait_until_serving "$state_dir" "$base_dn"; then
        cat "$state_dir/slapd.out" >&2
        stop_instance "$state_dir"
        die "slapd did not answer on $address:$port within 10 s"
    fi
    echo "$state_dir" >"$owner_file"
    say "directory $base_dn serving on $address:$port (pid $(instance_pid "$state_dir"))"
}

case "${1:-}" in
    start)
        [ $# -eq 3 ] || die "usage: $0 start STATE_DIR BASE_DN"
        start "$(realpath -m "$2")" "$3"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop STATE_DIR"
        stop_instance "$(realpath -m "$2")"
        say "directory stopped"
        ;;
    *)
        die "usage: $0 start STATE_DIR BASE_DN | stop STATE_DIR"
        ;;
esac
