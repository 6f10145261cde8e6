#!/usr/bin/env bash
# A private Docker Engine for one test (or the demo). Run it as root through
#   unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
#       docker_engine.sh STATE ROOT IMAGE_TAR IMAGE_NAME NO_SERVER_IMAGE_NAME
# in the network namespace the caller wants the engine in. It becomes the namespace's first
# process: when it is killed, dockerd, containerd, the shims and every container die with it,
# and its mounts go with the namespace. Nothing is pulled from a registry.
#   STATE       the engine's directory: data root, exec root, socket (STATE/docker.sock), log
#   ROOT        the sandbox root of the program's host paths, or empty: ROOT/home and
#               ROOT/var/log become /home and /var/log here, so the bind-mount sources of the
#               compose files name the same files to the program and to the engine
#   IMAGE_TAR   root file system of the test image (tests/support/test_image/build); the
#               imported images are kept beside it (IMAGE_TAR.engine-template) for the next
#               engines
#   IMAGE_NAME  what the image is called here
#   NO_SERVER_IMAGE_NAME  the same files with `sleep` for command: runs, never listens
# With KVAR_ENGINE_LIFELINE=stdin the engine lives until its standard input ends.
# STATE/ready appears once the engine answers and the image is in; STATE/failed (with the
# reason) when it cannot start.
set -euo pipefail
state=$1 root=$2 tar=$3 image=$4 no_server_image=$5
fail() { echo "$*" > "$state/failed"; exit 1; }

# containerd puts its shim sockets under /run whatever the exec root says.
mount -t tmpfs -o mode=0755 tmpfs /run || fail "cannot mount a private /run"
if [ -n "$root" ]; then
    mkdir -p "$root/home" "$root/var/log"
    mount --bind "$root/home" /home || fail "cannot bind $root/home"
    mount --bind "$root/var/log" /var/log || fail "cannot bind $root/var/log"
fi
ip link set lo up

# Every bridge network inside 172.16.0.0/12 (the containers trust real IPs from there), the
# default bridge where the event sender expects its gateway.
cat > "$state/daemon.json" <<JSON
{
  "bip": "172.17.0.1/16",
  "default-address-pools": [{"base": "172.16.0.0/12", "size": 24}],
  "log-level": "warn"
}
JSON
cgroup=kvar-test-$(basename "$state")
echo "$cgroup" > "$state/cgroup-parent"
export DOCKER_HOST=unix://$state/docker.sock

# start_dockerd DATA_ROOT: the engine on DATA_ROOT, once it answers (sets dockerd).
start_dockerd() {
    PATH=/usr/sbin:/usr/bin:/sbin:/bin dockerd --config-file "$state/daemon.json" \
        --data-root "$1" --exec-root "$state/exec" --pidfile "$state/dockerd.pid" \
        -H "unix://$state/docker.sock" --cgroup-parent "$cgroup" \
        < /dev/null >> "$state/dockerd.log" 2>&1 &
    dockerd=$!
    for _ in $(seq 300); do
        /usr/bin/docker version >/dev/null 2>&1 && return 0
        kill -0 "$dockerd" 2>/dev/null || fail "dockerd stopped: $(tail -n 5 "$state/dockerd.log")"
        sleep 0.05
    done
    fail "dockerd did not answer: $(tail -n 5 "$state/dockerd.log")"
}

# The images go once per image tarball into a template data root beside it (the first engine
# makes it, under a lock); every engine starts on a copy, far cheaper than two imports.
template=$tar.engine-template
(
    flock 9
    if [ ! -e "$template/complete" ] || [ "$template/complete" -ot "$tar" ]; then
        rm -rf "$template"
        mkdir -p "$template"
        start_dockerd "$template"
        /usr/bin/docker import -c 'CMD ["/opt/kvar/bin/kvar-nginx"]' "$tar" "$image" > /dev/null ||
            fail "cannot import the test image"
        # The same files with no server at all: a container that runs and never listens.
        /usr/bin/docker import -c 'CMD ["/bin/sleep", "infinity"]' "$tar" "$no_server_image" \
            > /dev/null || fail "cannot import the no-server test image"
        kill -TERM "$dockerd"
        wait "$dockerd" || true
        touch "$template/complete"
    fi
) 9> "$template.lock" || exit 1
mkdir -p "$state/data"
cp -a "$template/." "$state/data/" || fail "cannot copy the engine template"
rm -f "$state/data/complete"
start_dockerd "$state/data"
/usr/bin/docker image inspect "$image" "$no_server_image" > /dev/null 2>&1 ||
    fail "the engine template lacks the test images"
touch "$state/ready"
if [ "${KVAR_ENGINE_LIFELINE:-}" = stdin ]; then
    # A test crashes the engine and brings it back through the fifo STATE/control, a word a
    # line: "kill" SIGKILLs dockerd (containerd, the shims and the port proxies are left to
    # themselves, as after a real crash), "start" starts it again on the same data root. Each
    # word done is appended to STATE/control.done.
    mkfifo "$state/control"
    (
        exec 3<> "$state/control"
        while read -r word <&3; do
            case $word in
            kill)
                pid=$(cat "$state/dockerd.pid" 2> /dev/null || true)
                if [ -n "$pid" ]; then
                    kill -KILL "$pid" 2> /dev/null || true
                    # Gone, or a zombie its parent has yet to reap: either way it serves no more.
                    while [ -e "/proc/$pid" ] &&
                        [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2> /dev/null)" != Z ]; do
                        sleep 0.02
                    done
                    rm -f "$state/dockerd.pid"
                fi
                ;;
            start) start_dockerd "$state/data" ;;
            *) continue ;;
            esac
            echo "$word" >> "$state/control.done"
        done
    ) &
    # The caller holds the writing end of standard input: when the caller ends in any way
    # (killed by a time-out included), the read ends and the namespace goes with this process.
    cat > /dev/null || true
else
    wait "$dockerd"
fi
