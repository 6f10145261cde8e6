#!/usr/bin/python3
"""Stand-ins for `docker` and `docker-compose` on machines without a docker engine.

tests/support/standins/docker and tests/support/standins/docker-compose are thin entry points
into this module. Containers are kept as state (one JSON record each) under a state directory:
$KVAR_STANDIN_STATE when set, else $KVAR_ROOT/standins/docker. Every call is appended to
STATE/calls as one line: the program name and its arguments joined by single spaces.

What is served, answering the way the real tools do as far as kvar-main reads them:

  docker ps [-a] [--filter name=RE]... [--format {{.Names}}]
      one name per line; the name filter is a regular expression searched in the name, so
      "name=^kvar_acme_001$" lists that container alone; no match is empty output, status 0
  docker stop [-t N] NAME...          docker rm [-f] NAME...
  docker exec NAME /opt/kvar/bin/kvar-nginx -t [-c /opt/kvar/conf/nginx.conf]
      runs the real nginx -t on the container's own files (the bind mounts of its compose file,
      resolved under $KVAR_ROOT): the main config without the vendor-only directives, the mime
      table and the resource files; nginx's output names the paths as the container sees them
  docker exec NAME /opt/kvar/bin/kvar-nginx -s reload
      the same test first (nginx parses its configuration before it signals); counts the reload
  docker-compose -f FILE up -d | down [-v] | config [-q]
      FILE is first checked with the real `/usr/bin/docker-compose -f FILE config -q`; an invalid
      file fails with its output and status. `up -d` creates or starts the container named by
      each service's container_name and opens real listeners on its published ports; a port
      that is taken fails the start with docker's "address already in use" text. `down` closes
      the listeners and removes the container.

Test switches (environment):

  KVAR_STANDIN_FAIL="OP:NAME ..."   make an operation fail for the containers whose name matches
      the shell pattern NAME; OP is one of exec-t, reload, up, down, stop, rm, ps, ps-a (for ps
      and ps-a the name part is ignored: every query fails, as with an unreachable daemon)
  KVAR_STANDIN_DOCKER_DELAY_MS=N    sleep N milliseconds in every call
  KVAR_STANDIN_REAL_NGINX=1         `up -d` runs, in place of the plain listener, the real nginx
      on the container's files (the same view as the configuration test) as docker's port
      mapping would expose it: every listen on a container port becomes listens on the
      127.0.0.1 host ports published for it (an unpublished port gets a unix socket in the
      container's view, reachable from nowhere). A container whose nginx does not come up is a
      failed start with nginx's own output. `exec -s reload` lays the files out again and
      signals that nginx; `stop`, `down` and `rm` stop it. The mode is kept per container.

`docker_standin.py cleanup STATE` (not recorded) stops every listener and forgets every
container; test fixtures call it when they end.
"""

import fcntl
import fnmatch
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

REAL_COMPOSE = "/usr/bin/docker-compose"
REAL_NGINX = "/usr/sbin/nginx"
KVAR_NGINX = "/opt/kvar/bin/kvar-nginx"
# The files the container's proxy reads; they are copied for the test so that their container
# paths can be rewritten to the places where they stand on this host.
COPIED_MOUNTS = ("/opt/kvar/conf/nginx.conf", "/opt/kvar/conf/mime.types",
                 "/opt/kvar/conf/conf.d")
NAME_RE = re.compile(r"^[a-zA-Z0-9][a-zA-Z0-9_.-]+$")


class Failure(Exception):
    """Ends a call with a message on standard error and an exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.message = message
        self.status = status


# ---------------------------------------------------------------------------------------------
# State


def state_dir():
    d = os.environ.get("KVAR_STANDIN_STATE", "")
    if not d:
        root = os.environ.get("KVAR_ROOT", "")
        if not root:
            raise Failure("docker (stand-in): neither KVAR_STANDIN_STATE nor KVAR_ROOT is set; "
                          "refusing to keep state outside a sandbox", 2)
        d = os.path.join(root.rstrip("/"), "standins", "docker")
    os.makedirs(os.path.join(d, "containers"), exist_ok=True)
    return d


def host_path(path):
    """Where a host path of a compose file (bind-mount source) stands in the sandbox."""
    root = os.environ.get("KVAR_ROOT", "").rstrip("/")
    if root and path.startswith("/"):
        return root + path
    return path


def record_file(state, name):
    return os.path.join(state, "containers", name + ".json")


def load(state, name):
    try:
        with open(record_file(state, name)) as f:
            rec = json.load(f)
    except FileNotFoundError:
        return None
    if rec.get("status") == "running" and rec.get("pid") and not listener_alive(rec):
        rec["status"] = "exited"  # the listener died, so the container has stopped
        rec["pid"] = 0
        save(state, rec)
    return rec


def load_all(state):
    out = []
    for entry in sorted(os.listdir(os.path.join(state, "containers"))):
        if entry.endswith(".json"):
            rec = load(state, entry[:-5])
            if rec is not None:
                out.append(rec)
    return out


def save(state, rec):
    path = record_file(state, rec["name"])
    with open(path + ".tmp", "w") as f:
        json.dump(rec, f, indent=1)
    os.replace(path + ".tmp", path)


def forget(state, name):
    try:
        os.remove(record_file(state, name))
    except FileNotFoundError:
        pass
    shutil.rmtree(os.path.join(state, "containers", name + ".fs"), ignore_errors=True)
    shutil.rmtree(os.path.join(state, "containers", name + ".run"), ignore_errors=True)
    try:
        os.remove(os.path.join(state, "containers", name + ".serve.log"))
    except FileNotFoundError:
        pass


def forced(op, name):
    for item in os.environ.get("KVAR_STANDIN_FAIL", "").split():
        item_op, _, pattern = item.partition(":")
        if item_op == op and (op in ("ps", "ps-a") or fnmatch.fnmatchcase(name, pattern)):
            return True
    return False


def no_such_container(name):
    return Failure("Error response from daemon: No such container: " + name)


# ---------------------------------------------------------------------------------------------
# Listeners: one process per running container holds its published ports open.


def listener_alive(rec):
    pid = rec.get("pid") or 0
    if pid <= 0:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().split(b"\0")
    except OSError:
        return False
    state = stat[stat.rfind(")") + 2:stat.rfind(")") + 3]
    if state == "Z":
        return False
    if rec.get("mode") == "nginx":
        # The master rewrites its command line; the -c path holds the container's name.
        title = b" ".join(cmdline)
        return title.startswith(b"nginx: master process") and rec["name"].encode() in title
    return b"_listen" in cmdline and rec["name"].encode() in cmdline


def bind_published(rec):
    """Binds every published port. Returns (sockets, None), or ([], docker's error text) when a
    port is taken."""
    socks = []
    for ip, host_port, _ in rec["ports"]:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((ip, host_port))
            s.listen(128)
        except OSError as e:
            s.close()
            for o in socks:
                o.close()
            reason = "address already in use" if e.errno == 98 else e.strerror.lower()
            return [], ("driver failed programming external connectivity on endpoint %s (%s): "
                        "Error starting userland proxy: listen tcp4 %s:%d: bind: %s"
                        % (rec["name"], rec["id"], ip, host_port, reason))
        socks.append(s)
    return socks, None


def spawn_detached(argv, output=None, inherit=()):
    """Starts argv as a process of its own session that outlives this stand-in call (double
    fork): standard input from /dev/null, its output to the file `output` or to /dev/null, the
    sockets in `inherit` left open in it. Returns its pid."""
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(r)
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            null = os.open("/dev/null", os.O_RDWR)
            out = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if output else null
            os.dup2(null, 0)
            os.dup2(out, 1)
            os.dup2(out, 2)
            for s in inherit:
                os.set_inheritable(s.fileno(), True)
            os.write(w, str(os.getpid()).encode())
            os.close(w)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    os.close(w)
    os.waitpid(child, 0)
    with os.fdopen(r) as f:
        return int(f.read() or "0")


def start_listener(rec):
    """Binds every published port and hands the sockets to a detached process. Returns None, or
    docker's error text when a port is taken."""
    rec["mode"] = "listener"
    socks, error = bind_published(rec)
    if error:
        return error
    rec["pid"] = 0
    if not socks:
        return None
    rec["pid"] = spawn_detached([sys.executable, os.path.abspath(__file__), "_listen",
                                 rec["name"]] + [str(s.fileno()) for s in socks], inherit=socks)
    for s in socks:
        s.close()
    return None


def stop_listener(rec):
    if listener_alive(rec):
        os.kill(rec["pid"], signal.SIGTERM)
        deadline = time.monotonic() + 5
        while listener_alive(rec) and time.monotonic() < deadline:
            time.sleep(0.01)
        if listener_alive(rec):
            os.kill(rec["pid"], signal.SIGKILL)
            while listener_alive(rec):
                time.sleep(0.01)
    rec["pid"] = 0


def listen_main(fds):
    """The listener process: accepts connections, answers 204 and closes them."""
    import selectors
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # a reload changes nothing here
    sel = selectors.DefaultSelector()
    for fd in fds:
        sel.register(socket.socket(fileno=int(fd)), selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            try:
                conn, _ = key.fileobj.accept()
            except OSError:
                continue
            try:
                conn.settimeout(0.2)
                try:
                    conn.recv(4096)
                except OSError:
                    pass
                conn.sendall(b"HTTP/1.1 204 No Content\r\nServer: kvar-standin\r\n"
                             b"Connection: close\r\n\r\n")
            except OSError:
                pass
            finally:
                conn.close()


# ---------------------------------------------------------------------------------------------
# The proxy configuration test inside a container


def container_view(state, rec, serving=False):
    """Lays out the container's file system view for nginx: copies of its main config, mime
    table and resource files with container paths rewritten, links for the other mounts.
    Returns the directory that stands for the container's /. The view of a serving nginx
    (serving=True) is a directory of its own, so that a configuration test never pulls the
    files from under a running server, and its listens are mapped to the published ports."""
    fsroot = os.path.join(state, "containers", rec["name"] + (".run" if serving else ".fs"))
    shutil.rmtree(fsroot, ignore_errors=True)
    os.makedirs(fsroot + "/opt/kvar/logs")
    prefixes = sorted({"/opt/kvar", "/var/log/nginx"} | {dst for _, dst in rec["volumes"]},
                      key=len, reverse=True)
    pattern = re.compile(r"(?<![\w./-])(" + "|".join(re.escape(p) for p in prefixes) +
                         r")(?=[/\s;\"']|$)")

    if serving:
        listens = published_listens(rec, fsroot)

        def rewrite(text):
            return map_listens(pattern.sub(lambda m: fsroot + m.group(1), text), listens)
    else:
        def rewrite(text):
            return pattern.sub(lambda m: fsroot + m.group(1), text)

    for src, dst in rec["volumes"]:
        source = host_path(src)
        target = fsroot + dst
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if dst in COPIED_MOUNTS and os.path.isdir(source):
            os.makedirs(target, exist_ok=True)
            for entry in sorted(os.listdir(source)):
                if os.path.isfile(os.path.join(source, entry)):
                    copy_rewritten(os.path.join(source, entry), os.path.join(target, entry),
                                   rewrite, False)
        elif dst in COPIED_MOUNTS and os.path.isfile(source):
            copy_rewritten(source, target, rewrite, dst == "/opt/kvar/conf/nginx.conf", serving)
        elif os.path.lexists(target):
            continue
        else:
            os.symlink(source, target)
    return fsroot


def vendor_only(line):
    words = line.split()
    if not words:
        return False
    return words[0].startswith("kvar_") or (
        words[0] == "load_module" and len(words) > 1 and words[1].startswith("/opt/kvar/"))


def published_listens(rec, fsroot):
    """Container port -> the listen addresses that docker's port mapping gives it."""
    out = {}
    for ip, host_port, container_port in rec["ports"]:
        out.setdefault(container_port, []).append("%s:%d" % (ip, host_port))
    out[None] = fsroot + "/run"
    return out


LISTEN_RE = re.compile(r"^([ \t]*)listen[ \t]+(\d+)((?:[ \t]+[^;\s]+)*)[ \t]*;[ \t]*$", re.M)


def map_listens(text, listens):
    """`listen PORT [params];` -> one listen per published host port of PORT. A port nobody
    published is reachable from nowhere in a container: it gets a unix socket in the view."""
    def one(m):
        indent, port, params = m.group(1), int(m.group(2)), m.group(3)
        targets = listens.get(port)
        if not targets:
            os.makedirs(listens[None], exist_ok=True)
            targets = ["unix:%s/port-%d.sock" % (listens[None], port)]
        return "\n".join("%slisten %s%s;" % (indent, t, params) for t in targets)
    return LISTEN_RE.sub(one, text)


def copy_rewritten(source, target, rewrite, main_config, serving=False):
    with open(source, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    if main_config:
        # Directives of the vendor's own proxy build, unknown to the distribution's nginx.
        text = "".join(l for l in text.splitlines(keepends=True) if not vendor_only(l))
        if serving and os.geteuid() == 0:
            # Workers started by root would run as nobody and could not read the sandbox.
            text = "user root;\n" + text
    with open(target, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(rewrite(text))


def real_nginx_wanted():
    return os.environ.get("KVAR_STANDIN_REAL_NGINX", "") not in ("", "0")


def serve_log(state, rec):
    return os.path.join(state, "containers", rec["name"] + ".serve.log")


def start_nginx(state, rec):
    """Starts the real nginx on the container's serving view, bound to the published ports.
    Returns None, or the error text of a start that failed."""
    rec["mode"] = "nginx"
    rec["pid"] = 0
    socks, error = bind_published(rec)
    for s in socks:
        s.close()
    if error:
        return error
    fsroot = container_view(state, rec, serving=True)
    conf = fsroot + "/opt/kvar/conf/nginx.conf"
    log = serve_log(state, rec)
    # The main config says "daemon off;": this process becomes the master.
    rec["pid"] = spawn_detached([REAL_NGINX, "-p", fsroot + "/opt/kvar/", "-e", "stderr",
                                 "-c", conf], output=log)
    # Up once every published port accepts; nginx retries a taken port for a few seconds.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not listener_alive(rec) and not process_exists(rec["pid"]):
            break
        if all(accepts(ip, port) for ip, port, _ in rec["ports"]) and listener_alive(rec):
            return None
        time.sleep(0.02)
    stop_listener(rec)
    with open(log, errors="replace") as f:
        output = f.read().strip().replace(fsroot, "")
    return "nginx did not come up: " + (output or "no output")


def process_exists(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:stat.rfind(")") + 3] != "Z"


def accepts(ip, port):
    try:
        with socket.create_connection((ip, port), timeout=0.2):
            return True
    except OSError:
        return False


def test_config(state, rec, conf):
    """Runs the real nginx -t on the container's files. Returns (status, output)."""
    if forced("exec-t", rec["name"]):
        return 1, ("nginx: [emerg] stand-in: configuration test of %s forced to fail\n"
                   "nginx: configuration file %s test failed\n" % (rec["name"], conf))
    fsroot = container_view(state, rec)
    proc = subprocess.run([REAL_NGINX, "-t", "-p", fsroot + "/opt/kvar/",
                           "-e", fsroot + "/opt/kvar/logs/error.log", "-c", fsroot + conf],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = proc.stdout.decode("utf-8", "replace").replace(fsroot, "")
    return proc.returncode, output


# ---------------------------------------------------------------------------------------------
# docker


def docker_ps(state, args):
    show_all, filters, fmt = False, [], None
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-a", "--all"):
            show_all = True
        elif a in ("--filter", "-f") and i + 1 < len(args):
            filters.append(args[i + 1])
            i += 1
        elif a.startswith("--filter="):
            filters.append(a[len("--filter="):])
        elif a == "--format" and i + 1 < len(args):
            fmt = args[i + 1]
            i += 1
        else:
            raise Failure("docker (stand-in): unsupported ps argument: " + a, 2)
        i += 1
    if forced("ps-a" if show_all else "ps", ""):
        raise Failure("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
                      "Is the docker daemon running?")
    patterns = []
    for f in filters:
        key, _, value = f.partition("=")
        if key != "name":
            raise Failure("Error response from daemon: invalid filter '%s'" % key)
        try:
            patterns.append(re.compile(value))
        except re.error as e:
            raise Failure("Error response from daemon: error parsing regexp: %s" % e)
    if fmt not in (None, "{{.Names}}"):
        raise Failure("docker (stand-in): unsupported format: %s" % fmt, 2)
    out = [] if fmt else ["NAMES"]
    for rec in load_all(state):
        if not show_all and rec["status"] != "running":
            continue
        if patterns and not any(p.search(rec["name"]) for p in patterns):
            continue
        out.append(rec["name"])
    sys.stdout.write("".join(n + "\n" for n in out))
    return 0


def docker_stop(state, args):
    names = [a for a in args[2:]] if args[:1] == ["-t"] else args
    status = 0
    for name in names:
        rec = load(state, name)
        if rec is None:
            sys.stderr.write("Error response from daemon: No such container: %s\n" % name)
            status = 1
        elif forced("stop", name):
            sys.stderr.write("Error response from daemon: stand-in: stop of %s forced to fail\n"
                             % name)
            status = 1
        else:
            stop_listener(rec)
            if rec["status"] == "running":
                rec["status"] = "exited"
            save(state, rec)
            print(name)
    return status


def docker_rm(state, args):
    force = "-f" in args or "--force" in args
    status = 0
    for name in [a for a in args if not a.startswith("-")]:
        rec = load(state, name)
        if rec is None:
            sys.stderr.write("Error: No such container: %s\n" % name)
            status = 1
        elif forced("rm", name):
            sys.stderr.write("Error response from daemon: stand-in: removal of %s forced to "
                             "fail\n" % name)
            status = 1
        elif rec["status"] == "running" and not force:
            sys.stderr.write("Error response from daemon: You cannot remove a running container "
                             "%s. Stop the container before attempting removal or force remove\n"
                             % rec["id"])
            status = 1
        else:
            stop_listener(rec)
            forget(state, name)
            print(name)
    return status


def docker_exec(state, args):
    if len(args) < 2:
        raise Failure("\"docker exec\" requires at least 2 arguments.", 1)
    name, cmd = args[0], args[1:]
    rec = load(state, name)
    if rec is None:
        raise no_such_container(name)
    if rec["status"] != "running":
        raise Failure("Error response from daemon: Container %s is not running" % rec["id"])
    if cmd[0] != KVAR_NGINX:
        raise Failure("OCI runtime exec failed: exec failed: unable to start container process: "
                      "exec: \"%s\": stat %s: no such file or directory: unknown"
                      % (cmd[0], cmd[0]), 126)
    conf, signal_name, test = "/opt/kvar/conf/nginx.conf", None, False
    i = 1
    while i < len(cmd):
        if cmd[i] == "-t":
            test = True
        elif cmd[i] == "-c" and i + 1 < len(cmd):
            conf = cmd[i + 1]
            i += 1
        elif cmd[i] == "-s" and i + 1 < len(cmd):
            signal_name = cmd[i + 1]
            i += 1
        else:
            raise Failure("kvar-nginx: invalid option: \"%s\"" % cmd[i], 1)
        i += 1
    if test:
        status, output = test_config(state, rec, conf)
        sys.stdout.write(output)
        return status
    if signal_name == "reload":
        if forced("reload", name):
            raise Failure("nginx: [error] stand-in: reload of %s forced to fail" % name)
        status, output = test_config(state, rec, conf)
        if status != 0:
            sys.stdout.write(output)
            return status
        if listener_alive(rec):
            if rec.get("mode") == "nginx":
                container_view(state, rec, serving=True)
            os.kill(rec["pid"], signal.SIGHUP)
        rec["reloads"] = rec.get("reloads", 0) + 1
        save(state, rec)
        return 0
    raise Failure("docker (stand-in): unsupported kvar-nginx call: " + " ".join(cmd), 2)


def docker_main(state, args):
    if not args:
        raise Failure("docker (stand-in): no command", 2)
    handlers = {"ps": docker_ps, "stop": docker_stop, "rm": docker_rm, "exec": docker_exec}
    if args[0] not in handlers:
        raise Failure("docker (stand-in): unsupported command: " + " ".join(args), 2)
    return handlers[args[0]](state, args[1:])


# ---------------------------------------------------------------------------------------------
# docker-compose


def parse_port(spec):
    """"127.0.0.1:18000:80/tcp" -> ("127.0.0.1", 18000, 80). Ports published on every address
    are bound on loopback only: no test reaches outside this machine."""
    spec = str(spec).split("/")[0]
    parts = spec.split(":")
    if len(parts) == 3:
        ip, host, container = parts
    elif len(parts) == 2:
        ip, (host, container) = "127.0.0.1", parts
    else:
        raise Failure("docker-compose (stand-in): unsupported port form: " + spec, 2)
    if ip in ("", "0.0.0.0"):
        ip = "127.0.0.1"
    return ip, int(host), int(container)


def parse_volume(spec):
    parts = str(spec).split(":")
    if len(parts) < 2:
        raise Failure("docker-compose (stand-in): unsupported volume form: " + str(spec), 2)
    return parts[0], parts[1]


def project_of(compose_path):
    base = os.path.basename(os.path.dirname(compose_path)).lower()
    return re.sub(r"[^-_a-z0-9]", "", base)


def read_compose(compose_path):
    """Checks the file with the real docker-compose; returns its services."""
    proc = subprocess.run([REAL_COMPOSE, "-f", compose_path, "config", "-q"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        raise Failure(proc.stdout.decode("utf-8", "replace").rstrip("\n"), proc.returncode)
    import yaml
    with open(compose_path) as f:
        doc = yaml.safe_load(f)
    with open(compose_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    project = project_of(compose_path)
    services = []
    for svc, body in (doc.get("services") or {}).items():
        body = body or {}
        name = str(body.get("container_name") or "%s_%s_1" % (project, svc))
        services.append({
            "service": svc,
            "name": name,
            "ports": [parse_port(p) for p in body.get("ports") or []],
            "volumes": [parse_volume(v) for v in body.get("volumes") or []],
            "digest": hashlib.sha256((digest + svc).encode()).hexdigest(),
        })
    return project, services


def compose_up(state, compose_path, project, services):
    status = 0
    for svc in services:
        name = svc["name"]
        if not NAME_RE.match(name):
            sys.stderr.write("ERROR: for %s  Invalid container name (%s), only "
                             "[a-zA-Z0-9][a-zA-Z0-9_.-] are allowed\n" % (svc["service"], name))
            status = 1
            continue
        rec = load(state, name)
        if rec is not None and rec["project"] != project:
            sys.stderr.write(
                "ERROR: for %s  Cannot create container for service %s: Conflict. The container "
                "name \"/%s\" is already in use by container \"%s\". You have to remove (or "
                "rename) that container to be able to reuse that name.\n"
                % (svc["service"], svc["service"], name, rec["id"]))
            status = 1
            continue
        if rec is not None and rec["digest"] == svc["digest"] and rec["status"] == "running":
            sys.stderr.write("%s is up-to-date\n" % name)
            continue
        if rec is None:
            action = "Creating"
        elif rec["digest"] != svc["digest"]:
            action = "Recreating"
            stop_listener(rec)
        else:
            action = "Starting"
        rec = rec or {"name": name, "reloads": 0,
                      "id": hashlib.sha256((name + str(time.time())).encode()).hexdigest()[:12]}
        rec.update({"project": project, "service": svc["service"], "compose": compose_path,
                    "digest": svc["digest"], "ports": svc["ports"], "volumes": svc["volumes"],
                    "status": rec.get("status", "created") if action == "Starting" else "created",
                    "pid": 0})
        # The engine creates a missing bind-mount source as a directory.
        for src, _ in svc["volumes"]:
            if src.startswith("/") and not os.path.lexists(host_path(src)):
                os.makedirs(host_path(src), exist_ok=True)
        error = None
        if forced("up", name):
            error = "stand-in: start of %s forced to fail" % name
        elif real_nginx_wanted():
            error = start_nginx(state, rec)
        else:
            error = start_listener(rec)
        if error:
            save(state, rec)
            sys.stderr.write("%s %s ... error\n\nERROR: for %s  Cannot start service %s: %s\n"
                             "ERROR: Encountered errors while bringing up the project.\n"
                             % (action, name, name, svc["service"], error))
            status = 1
            continue
        rec["status"] = "running"
        save(state, rec)
        sys.stderr.write("%s %s ... done\n" % (action, name))
    return status


def compose_down(state, project, services):
    status = 0
    for svc in services:
        rec = load(state, svc["name"])
        if rec is None or rec["project"] != project:
            continue
        if forced("down", rec["name"]):
            sys.stderr.write("ERROR: for %s  stand-in: removal forced to fail\n" % rec["name"])
            status = 1
            continue
        if rec["status"] == "running":
            stop_listener(rec)
            sys.stderr.write("Stopping %s ... done\n" % rec["name"])
        forget(state, rec["name"])
        sys.stderr.write("Removing %s ... done\n" % rec["name"])
    return status


def compose_main(state, args):
    compose_path = None
    i = 0
    while i < len(args) and args[i].startswith("-"):
        if args[i] in ("-f", "--file") and i + 1 < len(args):
            compose_path = args[i + 1]
            i += 2
        else:
            raise Failure("docker-compose (stand-in): unsupported option: " + args[i], 2)
    command = args[i:]
    if compose_path is None:
        compose_path = "docker-compose.yml"
    compose_path = os.path.abspath(compose_path)
    if not command:
        raise Failure("docker-compose (stand-in): no command", 2)
    if command[0] == "config":
        proc = subprocess.run([REAL_COMPOSE, "-f", compose_path] + command)
        return proc.returncode
    project, services = read_compose(compose_path)
    if command == ["up", "-d"]:
        return compose_up(state, compose_path, project, services)
    if command in (["down"], ["down", "-v"]):
        return compose_down(state, project, services)
    raise Failure("docker-compose (stand-in): unsupported command: " + " ".join(command), 2)


# ---------------------------------------------------------------------------------------------
# Entry points


def cleanup(state):
    if not os.path.isdir(os.path.join(state, "containers")):
        return 0
    for rec in load_all(state):
        stop_listener(rec)
        forget(state, rec["name"])
    return 0


def run(program, args):
    try:
        state = state_dir()
        with open(os.path.join(state, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(os.path.join(state, "calls"), "a") as calls:
                calls.write(" ".join([program] + args) + "\n")
            delay = os.environ.get("KVAR_STANDIN_DOCKER_DELAY_MS", "")
            if delay.isdigit():
                time.sleep(int(delay) / 1000.0)
            if program == "docker":
                return docker_main(state, args)
            return compose_main(state, args)
    except Failure as f:
        sys.stdout.flush()
        sys.stderr.write(f.message + "\n")
        return f.status


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "_listen":
        listen_main(sys.argv[3:])
    elif len(sys.argv) == 3 and sys.argv[1] == "cleanup":
        sys.exit(cleanup(sys.argv[2]))
    else:
        sys.stderr.write("usage: docker_standin.py cleanup STATE\n")
        sys.exit(2)
