# shellcheck shell=bash
# Shell functions shared by the test fixtures that start servers (sourced, not run): each
# process a fixture starts is recorded in a pidfile together with a piece of its command
# line, so that stop ends exactly that process and never one that reused its pid.

fixture_name=$(basename "$0" .sh)

say() { echo "$fixture_name: $*" >&2; }
die() { say "$*"; exit 1; }

# The pid recorded in FILE when that process still runs a command line containing MATCH.
recorded_pid() {
    local file=$1 match=$2 pid
    [ -f "$file" ] || return 0
    pid=$(tr -dc '0-9' 2>/dev/null <"$file") || return 0
    [ -n "$pid" ] || return 0
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$match"; then
        echo "$pid"
    fi
}

# Whether pid still runs (a zombie waiting for its parent counts as ended).
running() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Stops the process recorded in FILE (see recorded_pid), killing it when it outlives 10 s
# after SIGTERM, and removes FILE. NAME (by default MATCH) names it in messages.
stop_recorded() {
    local file=$1 match=$2 name=${3:-$2} pid
    pid=$(recorded_pid "$file" "$match")
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        if ! wait_for 10 not running "$pid"; then
            say "$name ($pid) did not stop within 10 s; killing it"
            kill -KILL "$pid" 2>/dev/null || true
            wait_for 5 not running "$pid" || true
        fi
    fi
    rm -f "$file"
}

not() { ! "$@"; }

# Runs CHECK... every 0.1 s until it succeeds (then succeeds) or SECONDS have passed (then
# fails). A CHECK that returns 2 can never succeed any more, which ends the wait at once.
wait_for() {
    local seconds=$1 tries status
    shift
    for ((tries = seconds * 10; tries > 0; tries--)); do
        status=0
        "$@" || status=$?
        [ "$status" -eq 0 ] && return 0
        [ "$status" -eq 2 ] && return 1
        sleep 0.1
    done
    return 1
}

# Whether anything listens on ADDRESS:PORT. Asks the socket table and also tries to
# connect: some sandboxes hide listeners from ss.
port_in_use() {
    # Not named address and port: the fixtures hold read-only globals of those names.
    local in_address=$1 in_port=$2
    if command -v ss >/dev/null 2>&1 && [ -n "$(ss -H -ltn "sport = :$in_port" 2>/dev/null)" ]; then
        return 0
    fi
    timeout 2 bash -c "exec 3<>/dev/tcp/$in_address/$in_port" 2>/dev/null
}

# The environment of a program of ours that a fixture starts (as NAME=VALUE lines): its
# sanitizer reports go to files STEM.<pid> (the sanitizers' log_path), since on the program's
# own output they would pass unseen; reports_fail turns them into a failure of the stop.
reports_to() {
    local stem=$1 name
    for name in ASAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
        printf '%s=%s:log_path=%s\n' "$name" "${!name:-}" "$stem"
    done
}

# Prints and removes the reports written to STEM.<pid>; fails when there were any.
reports_fail() {
    local stem=$1 file status=0
    for file in "$stem".*; do
        [ -e "$file" ] || continue
        say "$(basename "$file"): a sanitizer report of a program the fixture started:"
        cat "$file" >&2
        rm -f "$file"
        status=1
    done
    return $status
}
