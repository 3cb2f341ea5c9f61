# shellcheck shell=bash
# Shell functions of the fixtures that run a private slapd (sourced after fixture-lib.sh):
# one instance per STATE_DIR, with its configuration, pidfile, databases and logs in it.

slapd_binary() {
    command -v slapd 2>/dev/null || { [ -x /usr/sbin/slapd ] && echo /usr/sbin/slapd; } ||
        die "slapd not found (Debian package slapd)"
}

# A tool of the slapd package (slapadd, slappasswd), preferably the one beside slapd.
slapd_tool() {
    local tool
    tool="$(dirname "$(slapd_binary)")/$1"
    [ -x "$tool" ] || tool=$(command -v "$1") || die "$1 not found"
    echo "$tool"
}

# The pid of the slapd running with STATE_DIR's configuration, or nothing.
slapd_pid() {
    recorded_pid "$1/slapd.pid" "-f $1/slapd.conf"
}

stop_slapd() {
    stop_recorded "$1/slapd.pid" "-f $1/slapd.conf" slapd
}

# The settings every instance's slapd.conf starts with.
slapd_config_head() {
    local state_dir=$1
    echo "pidfile $state_dir/slapd.pid"
    echo "argsfile $state_dir/slapd.args"
    if [ -e /usr/lib/ldap/back_mdb.la ] || [ -e /usr/lib/ldap/back_mdb.so ]; then
        echo "modulepath /usr/lib/ldap"
        echo "moduleload back_mdb"
    fi
    echo "loglevel none"
}

# The slapd.conf lines of a database holding SUFFIX in DIRECTORY.
slapd_database() {
    local suffix=$1 directory=$2
    echo "database mdb"
    echo "suffix \"$suffix\""
    echo "rootdn \"cn=admin,$suffix\""
    echo "directory $directory"
    echo "maxsize 16777216"
}

# Loads LDIF into the database of SUFFIX while slapd is not running.
slapd_load() {
    local state_dir=$1 suffix=$2 ldif=$3 slapadd
    slapadd=$(slapd_tool slapadd)
    "$slapadd" -q -f "$state_dir/slapd.conf" -b "$suffix" -l "$ldif" \
        >"$state_dir/slapadd.log" 2>&1 || { cat "$state_dir/slapadd.log" >&2; die "loading $suffix failed"; }
}

# Starts slapd with STATE_DIR's configuration listening on URL and waits until CHECK...
# succeeds against it; when it does not within 10 s, stops that slapd again and fails.
start_slapd() {
    local state_dir=$1 url=$2 slapd
    shift 2
    slapd=$(slapd_binary)
    "$slapd" -f "$state_dir/slapd.conf" -h "$url" </dev/null >"$state_dir/slapd.out" 2>&1 ||
        { cat "$state_dir/slapd.out" >&2; die "slapd did not start"; }
    if ! wait_for 10 slapd_answers "$state_dir" "$@"; then
        cat "$state_dir/slapd.out" >&2
        stop_slapd "$state_dir"
        die "slapd did not answer on $url within 10 s"
    fi
}

slapd_answers() {
    local state_dir=$1
    shift
    [ -n "$(slapd_pid "$state_dir")" ] && "$@" >/dev/null 2>&1
}
