# Shell functions shared by the benchmarks that run whole passes (bench/pass, bench/watch):
# the Release build, a throwaway PostgreSQL, a private real Docker Engine per host, a sandbox
# root with a generated inventory, and the environment every pass runs with. Sourced from the
# repository's top directory, under `set -euo pipefail`.
#
# Globals it sets: repo, binary, build, image_tar, image, work, engines, engine_ns, root, db,
# pglog, standins, cmd, KVAR_TEST_PG*. Globals it reads: engine (the engine's state directory),
# status_socket (0 or 1).

# bench_build: the program of the Release build in $build (or $KVAR_BENCH_BINARY) and the tests'
# image of Debian's nginx.
bench_build() {
  repo=$PWD
  build=${KVAR_BENCH_BUILD_DIR:-build/bench}
  if [ -n "${KVAR_BENCH_BINARY:-}" ]; then
    binary=$(realpath "$KVAR_BENCH_BINARY")
  else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVAR_BENCH=OFF >/dev/null
    cmake --build "$build" -j 2 --target kvar-main >/dev/null
    binary=$repo/$build/kvar-main
  fi
  image_tar=$repo/$build/kvar-test-image.tar
  tests/support/test_image/build "$image_tar"
  image=kvar-test-nginx:local
}

# bench_begin PREFIX: a work directory, the database cluster, the Lua WAF server's stub; the
# engines and the cluster go with the work directory when the script exits.
bench_begin() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  engines=()
  trap bench_cleanup EXIT
  eval "$(scripts/pg-sandbox start "$work/pg")"
  # The passes run in the engines' network namespaces: the database through its socket.
  KVAR_TEST_PGHOST=$KVAR_TEST_PGSOCKET
  pglog=$work/pg/server.log

  # The Lua WAF server's test and reload: recorded, always passing.
  mkdir -p "$work/bin"
  cat >"$work/bin/solidwall-nginx" <<'STUB'
#!/bin/sh
printf 'solidwall-nginx%s\n' "${*:+ $*}" >>"$KVAR_ROOT/standins/solidwall-nginx.calls"
STUB
  chmod +x "$work/bin/solidwall-nginx"
  standins=$repo/tests/support/standins
}

bench_cleanup() {
  # Killing an engine's namespace kills the engine, its shims and every container of it.
  local e
  for e in "${engines[@]}"; do stop_engine "$e"; done
  scripts/pg-sandbox stop "$work/pg"
  if [ "${KVAR_BENCH_KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}

# start_engine STATE ROOT: a private engine for the sandbox ROOT; sets engine_ns (its namespace
# process, whose network namespace every pass joins).
start_engine() {
  local state=$1 root=$2 i
  mkdir -p "$state"
  unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private -- \
      tests/support/docker_engine.sh "$state" "$root" "$image_tar" "$image" kvar-test-nginx:no-server \
      >"$state.log" 2>&1 &
  echo $! >"$state.pid"
  engines+=("$state")
  for i in $(seq 600); do
    [ -e "$state/ready" ] && break
    [ -e "$state/failed" ] && { cat "$state/failed" >&2; exit 1; }
    sleep 0.1
  done
  [ -e "$state/ready" ] || { echo "the engine did not start, see $state" >&2; exit 1; }
  engine_ns=$(cat "/proc/$(cat "$state.pid")/task/$(cat "$state.pid")/children" | awk '{ print $1 }')
}

stop_engine() {
  local state=$1 pid child cg
  pid=$(cat "$state.pid" 2>/dev/null) || return 0
  for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do kill -KILL "$child" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  cg=$(cat "$state/cgroup-parent" 2>/dev/null) || cg=""
  [ -n "$cg" ] && find /sys/fs/cgroup/*/"$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  rm -f "$state.pid"
}

sql() { PGPASSWORD=$KVAR_TEST_PGPASSWORD psql -q -X -v ON_ERROR_STOP=1 -h "$KVAR_TEST_PGHOST" \
          -p "$KVAR_TEST_PGPORT" -U "$KVAR_TEST_PGUSER" "$@" >/dev/null; }

# bench_host DB CLIENTS EVERY RESOURCES CONTAINERS KVAR_RESOURCES: a database DB with the
# generated inventory of this host and the sandbox root $work/root-DB (sets root and db) whose env
# file names it.
bench_host() {
  db=$1
  root=$work/root-$db
  mkdir -p "$root/var/lock" "$root/etc/tirel"
  sql -d postgres -c "CREATE DATABASE $db"
  sql -d "$db" -v host="$(hostname)" -v clients="$2" -v every="$3" -v resources="$4" \
      -v containers="$5" -v kvar_resources="$6" -f bench/inventory.sql
  cat >"$root/etc/tirel/tirel.env" <<ENV
DB_USER=$KVAR_TEST_PGUSER
DB_PASSWORD='$KVAR_TEST_PGPASSWORD'
DB_NAME=$db
DB_PORT=$KVAR_TEST_PGPORT
PRIMARY_DB_HOST=$KVAR_TEST_PGHOST
SECONDARY_DB_HOST=$KVAR_TEST_PGHOST
ENV
  tests/support/solidwall_sandbox.sh "$root" >/dev/null
}

# engine_command COMMAND [ARG ...]: sets cmd to the command as run in the network namespace of
# the engine $engine with the environment of a pass on the sandbox $root (variables go before
# the command as NAME=VALUE arguments; KVAR_TIME_SCALE is the caller's to give). Started in the
# background, its process is the command's own: nsenter and env replace themselves by it.
engine_command() {
  local socket=()
  [ "${status_socket:-0}" = 1 ] && socket=(DOCKER_STATUS_SOCKET="$engine/docker.sock")
  cmd=(nsenter --net="/proc/$engine_ns/ns/net" --
       env -u DB_USER -u DB_PASSWORD -u DB_NAME -u DB_PORT -u PRIMARY_DB_HOST -u SECONDARY_DB_HOST
           -u API_TOKEN -u KVAR_STANDIN_FAIL -u KVAR_TIME_SCALE DOCKER_HOST="unix://$engine/docker.sock"
           DOCKER_IMAGE="$image" API_BASE_URL=https://127.0.0.1:1
           KVAR_ROOT="$root" PATH="$work/bin:$standins:$PATH" "${socket[@]}" "$@")
}

# in_engine COMMAND [ARG ...]: runs what engine_command makes of it.
in_engine() {
  engine_command "$@"
  "${cmd[@]}"
}
