# Shared by the docker and docker-compose of the tests (sourced, not run).
record() {
    calls=${KVAR_STANDIN_CALLS:-}
    if [ -z "$calls" ] && [ -n "${KVAR_ROOT:-}" ]; then
        calls=${KVAR_ROOT%/}/standins/docker/calls
    fi
    if [ -n "$calls" ]; then
        mkdir -p "$(dirname "$calls")"
        printf '%s\n' "$*" >> "$calls"
    fi
    if [ -n "${KVAR_STANDIN_ALL_CALLS:-}" ]; then
        printf '%s\n' "$*" >> "$KVAR_STANDIN_ALL_CALLS"
    fi
}

# matches OP NAME WORDS: whether WORDS ("OP:NAME-PATTERN ...") name OP on NAME.
matches() {
    set -f  # the words hold patterns: split them, never expand them against files
    for word in $3; do
        [ "${word%%:*}" = "$1" ] || continue
        case $1 in ps|ps-a) set +f; return 0 ;; esac
        # shellcheck disable=SC2254
        case $2 in ${word#*:}) set +f; return 0 ;; esac
    done
    set +f
    return 1
}

# forced OP NAME: whether KVAR_STANDIN_FAIL asks OP on NAME to fail.
forced() {
    matches "$1" "$2" "${KVAR_STANDIN_FAIL:-}"
}

# killed OP NAME: whether KVAR_STANDIN_KILL asks OP on NAME to kill the caller instead: a pass
# stopped at that step (systemd's time-out, the OOM killer). Words as in KVAR_STANDIN_FAIL.
killed() {
    matches "$1" "$2" "${KVAR_STANDIN_KILL:-}"
}

# hung OP NAME: whether KVAR_STANDIN_HANG asks OP on NAME never to answer. Words as in
# KVAR_STANDIN_FAIL.
hung() {
    matches "$1" "$2" "${KVAR_STANDIN_HANG:-}"
}

# before_call OP NAME: when KVAR_STANDIN_BEFORE names OP on NAME (words as in
# KVAR_STANDIN_FAIL), runs the shell command KVAR_STANDIN_BEFORE_RUN before the call is carried
# out: something that happens to the host while a pass is at that step (a change committed to
# the inventory). A failing command fails the call.
before_call() {
    matches "$1" "$2" "${KVAR_STANDIN_BEFORE:-}" || return 0
    sh -c "${KVAR_STANDIN_BEFORE_RUN:-}" >&2 || {
        echo "ERROR: the command before $1 of $2 failed" >&2
        exit 1
    }
}

# Never answers: the process itself waits, so that signalling it ends it.
hang() {
    exec sleep 3600
}

# Ends the calling program at once, the call recorded and not carried out.
kill_caller() {
    kill -KILL "$PPID"
    exit 137
}

unreachable() {
    echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?" >&2
    exit 1
}
