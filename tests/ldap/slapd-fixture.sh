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
# shellcheck source=../fixture-lib.sh
source "$here/../fixture-lib.sh"
# shellcheck source=../slapd-lib.sh
source "$here/../slapd-lib.sh"
readonly address=127.0.0.1
readonly port=389
# Names the state directory of the instance that holds the port, so that a run of another
# build tree (or an interrupted run) can stop exactly that instance and nothing else.
readonly owner_file=/tmp/kavro-ens-slapd.owner
# Password of the directory's root entry, for tests that add records of their own.
readonly records_password=kavro-test-records

stop_instance() {
    local state_dir=$1
    stop_slapd "$state_dir"
    if [ -f "$owner_file" ] && [ "$(cat "$owner_file")" = "$state_dir" ]; then
        rm -f "$owner_file"
    fi
}

write_config() {
    local state_dir=$1 base_dn=$2
    {
        echo "include /etc/ldap/schema/core.schema"
        echo "include $here/kavro-ens.schema"
        slapd_config_head "$state_dir"
        slapd_database "o=Epics" "$state_dir/epics-db"
        slapd_database "$base_dn" "$state_dir/ens-db"
        # Tests that need records naming their own servers write them (cn=admin,BASE_DN).
        echo "rootpw $records_password"
    } >"$state_dir/slapd.conf"
}

load_directory() {
    local state_dir=$1 base_dn=$2 root_rdn
    rm -rf "$state_dir/ens-db" "$state_dir/epics-db"
    mkdir -p "$state_dir/ens-db" "$state_dir/epics-db"

    root_rdn=${base_dn%%,*}
    sed -e "s|@BASE_DN@|$base_dn|g" \
        -e "s|@ROOT_ATTR@|$(echo "${root_rdn%%=*}" | tr -d ' ')|g" \
        -e "s|@ROOT_VALUE@|${root_rdn#*=}|g" \
        "$here/ens-directory.ldif" >"$state_dir/ens-directory.ldif"

    slapd_load "$state_dir" "$base_dn" "$state_dir/ens-directory.ldif"
    slapd_load "$state_dir" "o=Epics" "$here/epics-records.ldif"
}

start() {
    local state_dir=$1 base_dn=$2 other
    slapd_binary >/dev/null
    mkdir -p "$state_dir"

    stop_instance "$state_dir"
    if [ -f "$owner_file" ]; then
        other=$(cat "$owner_file")
        if [ -n "$other" ] && [ -n "$(slapd_pid "$other")" ]; then
            say "stopping the test directory left running by $other"
            stop_instance "$other"
        fi
        rm -f "$owner_file"
    fi

    if port_in_use "$address" "$port"; then
        say "port $port on this machine is taken by a process this fixture did not start:"
        ss -ltnp "sport = :$port" >&2 2>/dev/null || true
        die "refusing to use it; stop that LDAP server (for example a system slapd) and run again"
    fi

    write_config "$state_dir" "$base_dn"
    load_directory "$state_dir" "$base_dn"
    start_slapd "$state_dir" "ldap://$address:$port/" \
        ldapsearch -x -LLL -H "ldap://$address:$port/" -b "$base_dn" -s base dn
    echo "$state_dir" >"$owner_file"
    say "directory $base_dn serving on $address:$port (pid $(slapd_pid "$state_dir"))"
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
