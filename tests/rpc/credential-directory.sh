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
# shellcheck source=../fixture-lib.sh
source "$here/../fixture-lib.sh"
# shellcheck source=../slapd-lib.sh
source "$here/../slapd-lib.sh"
readonly address=127.0.0.1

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
        slapd_config_head "$state_dir"
        slapd_database "$base_dn" "$state_dir/db"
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

# Whether the service account can search the directory with PASSWORD.
reader_can_search() {
    local url=$1 base_dn=$2 password=$3
    ldapsearch -x -LLL -H "$url" -D "cn=group-reader,$base_dn" -y <(printf '%s' "$password") \
        -b "$base_dn" -s base dn
}

start() {
    local state_dir=$1 port=$2 base_dn=$3 url password hash
    url="ldap://$address:$port/"
    slapd_binary >/dev/null
    mkdir -p "$state_dir"
    stop_slapd "$state_dir"
    if port_in_use "$address" "$port"; then
        die "port $port on $address is taken by a process this fixture did not start"
    fi

    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    hash=$("$(slapd_tool slappasswd)" -s "$password")
    write_schema "$state_dir"
    write_config "$state_dir" "$base_dn"
    rm -rf "$state_dir/db"
    mkdir -p "$state_dir/db"
    sed -e "s|@BASE@|$base_dn|g" -e "s|@PASSWORD_HASH@|$hash|g" \
        "$here/credential-groups.ldif" >"$state_dir/groups.ldif"
    slapd_load "$state_dir" "$base_dn" "$state_dir/groups.ldif"
    rm -f "$state_dir/groups.ldif"

    start_slapd "$state_dir" "$url" reader_can_search "$url" "$base_dn" "$password"
    write_settings "$state_dir/settings" "$base_dn" "$password"
    write_settings "$state_dir/settings-wrong-password" "$base_dn" "not-$password"
    say "directory $base_dn serving on $address:$port (pid $(slapd_pid "$state_dir"))"
}

case "${1:-}" in
    start)
        [ $# -eq 4 ] || die "usage: $0 start STATE_DIR PORT BASE_DN"
        start "$(realpath -m "$2")" "$3" "$4"
        ;;
    stop)
        [ $# -eq 2 ] || die "usage: $0 stop STATE_DIR"
        state_dir=$(realpath -m "$2")
        stop_slapd "$state_dir"
        rm -f "$state_dir/settings" "$state_dir/settings-wrong-password"
        say "directory stopped"
        ;;
    *)
        die "usage: $0 start STATE_DIR PORT BASE_DN | stop STATE_DIR"
        ;;
esac
