#!/usr/bin/env bash
# Starts and stops the directory of the credential tests: a private slapd on 127.0.0.1:PORT
# holding group entries that list their members, and a service account whose password is
# made up at every start. The group search of the client matches the start of member DNs,
# which the stock schema of uniqueMember cannot do, so this directory gives uniqueMember a
# substring rule. It writes two settings files for the client (the right password and a
# wrong one), readable by the owner only.
#
#   credential-directory.sh start STATE_DIR PORT BASE_DN
#   credential-directory.sh stop  STATE_DIR
set -euo pipefail

readonly here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly address=127.0.0.1

say() { echo "credential-directory: $*" >&2; }
die() { say "$*"; exit 1; }

slapd_binary() {
    command -v slapd 2>/dev/null || { [ -x /usr/sbin/slapd ] && echo /usr/sbin/slapd; } ||
        die "slapd not found (Debian package slapd)"
}

instance_pid() {
    local state_dir=$1 pid
    pid=$(tr -dc '0-9' 2>/dev/null <"$state_dir/slapd.pid") || return 0
    [ -n "$pid" ] || return 0
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "-f $state_dir/slapd.conf"; then
        echo "$pid"
    fi
}

# Whether pid still runs (a zombie waiting for its parent counts as ended).
running() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_instance() {
    local state_dir=$1 pid i
    pid=$(instance_pid "$state_dir")
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        for i in $(seq 1 100); do
            running "$pid" || break
            sleep 0.1
        done
        if running "$pid"; then
            say "slapd $pid did not stop within 10 s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$state_dir/slapd.pid"
}

port_in_use() {
    local port=$1
    timeout 2 bash -c "exec 3<>/dev/tcp/$address/$port" 2>/dev/null
}

write_schema() {
    local state_dir=$1
    # uniqueMember as a plain text with equality and substring matching.
    sed -e "/NAME 'uniqueMember'/,/SYNTAX/{
              s/EQUALITY uniqueMemberMatch/EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch/
              s/SYNTAX 1\.3\.6\.1\.4\.1\.1466\.115\.121\.1\.34/SYNTAX 1.3.6.1.4.1.1466.115.121.1.15/
            }" /etc/ldap/schema/core.schema >"$state_dir/core.schema"
    grep -q "SUBSTR caseIgnoreSubstringsMatch" "$state_dir/core.schema" ||
        die "could not give uniqueMember a substring rule"
}

write_config() {
    local state_dir=$1 base_dn=$2
    {
        echo "include $state_dir/core.schema"
        echo "include /etc/ldap/schema/cosine.schema"
        echo "include /etc/ldap/schema/nis.schema"
        echo "pidfile $state_dir/slapd.pid"
        echo "argsfile $state_dir/slapd.args"
        if [ -e /usr/lib/ldap/back_mdb.la ] || [ -e /usr/lib/ldap/back_mdb.so ]; then
            echo "modulepath /usr/lib/ldap"
            echo "moduleload back_mdb"
        fi
        echo "loglevel none"
        echo "database mdb"
        echo "suffix \"$base_dn\""
        echo "rootdn \"cn=admin,$base_dn\""
        echo "directory $state_dir/db"
        echo "maxsize 16777216"
        echo "access to attrs=userPassword by anonymous auth by * none"
        echo "access to * by users read by * none"
    } >"$state_dir/slapd.conf"
}

# A settings file for the client, owner-only.
write_settings() {
    local file=$1 base_dn=$2 password=$3
    (
        umask 077
        {
            echo "# service account of the credential tests"
            echo "binddn=cn=group-reader,$base_dn"
            echo "bindpw=$password"
            echo "groupbase=ou=groups,$base_dn"
        } >"$file"
    )
}

start() {
    local state_dir=$1 port=$2 base_dn=$3 slapd slapadd password hash i
    slapd=$(slapd_binary)
    slapadd="$(dirname "$slapd")/slapadd"
    mkdir -p "$state_dir"
    stop_instance "$state_dir"
    if port_in_use "$port"; then
        die "port $port on $address is taken by a process this fixture did not start"
    fi

    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    hash=$("$(dirname "$slapd")/slappasswd" -s "$password")
    write_schema "$state_dir"
    write_config "$state_dir" "$base_dn"
    rm -rf "$state_dir/db"
    mkdir -p "$state_dir/db"
    sed -e "s|@BASE@|$base_dn|g" -e "s|@PASSWORD_HASH@|$hash|g" \
        "$here/credential-groups.ldif" >"$state_dir/groups.ldif"
    "$slapadd" -q -f "$state_dir/slapd.conf" -b "$base_dn" -l "$state_dir/groups.ldif" \
        >"$state_dir/slapadd.log" 2>&1 || { cat "$state_dir/slapadd.log" >&2; die "loading $base_dn failed"; }
    rm -f "$state_dir/groups.ldif"

    "$slapd" -f "$state_dir/slapd.conf" -h "ldap://$address:$port/" \
        </dev/null >"$state_dir/slapd.out" 2>&1 ||
        { cat "$state_dir/slapd.out" >&2; die "slapd did not start"; }
    for i in $(seq 1 100); do
        if [ -n "$(instance_pid "$state_dir")" ] &&
            ldapsearch -x -LLL -H "ldap://$address:$port/" -D "cn=group-reader,$base_dn" \
                -y <(printf '%s' "$password") -b "$base_dn" -s base dn >/dev/null 2>&1; then
            write_settings "$state_dir/settings" "$base_dn" "$password"
            write_settings "$state_dir/settings-wrong-password" "$base_dn" "not-$password"
            say "directory $base_dn serving on $address:$port (pid $(instance_pid "$state_dir"))"
            return 0
        fi
        sleep 0.1
    done
    cat "$state_dir/slapd.out" >&2
    stop_instance "$state_dir"
    die "slapd did not answer on $address:$port within 10 s"
}

case "${1:-}" in
    start)
        [ $# -eq 4 ] || die "usage: $0 start STATE_DIR PORT BASE_DN"
        start "$(realpath -m "$2")" "$3" "$4"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop STATE_DIR"
        state_dir=$(realpath -m "$2")
        stop_instance "$state_dir"
        rm -f "$state_dir/settings" "$state_dir/settings-wrong-password"
        say "directory stopped"
        ;;
    *)
        die "usage: $0 start STATE_DIR PORT BASE_DN | stop STATE_DIR"
        ;;
esac
