#!/usr/bin/python3
"""The measurements of bench/watch, run in the engine's network namespace beside a running
`kvar-main --watch` whose standard error goes to LOG. Prints one summary line per figure and
exits 1 when a goal is missed, 2 when a measurement could not be made.

    watch_run.py LOG ROOT DB SCENARIO ...      SCENARIO: commits, kill, burst, idle

The database is reached with psql and the PG* variables; the engine through DOCKER_HOST's
socket (the API that `docker inspect` asks). Times are wall-clock seconds: the commit's is the
server's clock_timestamp() of a statement run right after the commit returned, the others this
process's, on the same host. The files and the log are polled every 10 ms.
"""
import json
import math
import os
import re
import socket
import subprocess
import sys
import time

POLL = 0.01
START = re.compile(r"▶ Проход (\d+) запущен: (.*)$")
END = re.compile(r"■ Проход (\d+) завершён: код (\d+) за ([0-9.]+) с; от первого события ([0-9.]+) с")


class WatchLog:
    """The watcher's standard error, read as it grows: when each pass's start and end line was
    first seen here, and what the lines say."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.rest = b""
        self.starts = {}  # pass number: (seen at, reasons)
        self.ends = {}  # pass number: (seen at, exit code, pass seconds, first event to end)

    def poll(self):
        data = self.f.read()
        if not data:
            return
        now = time.time()
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            m = START.search(line)
            if m:
                self.starts[int(m[1])] = (now, m[2])
            m = END.search(line)
            if m:
                self.ends[int(m[1])] = (now, int(m[2]), float(m[3]), float(m[4]))

    def started(self):
        return max(self.starts, default=0)

    def running(self):
        return any(n not in self.ends for n in self.starts)


def fail(message):
    print(f"watch_run.py: {message}", file=sys.stderr)
    sys.exit(2)


def wait_until(log, done, timeout):
    """Polls the log (and whatever `done` looks at) until `done()` holds; whether it did."""
    end = time.time() + timeout
    while time.time() < end:
        log.poll()
        if done():
            return True
        time.sleep(POLL)
    log.poll()
    return done()


def psql(db, script):
    """Runs SQL in autocommit (each statement its own transaction); its unaligned output."""
    r = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", db],
                       input=script, capture_output=True, text=True, check=True)
    return r.stdout


def engine_get(path):
    """One GET on the engine's socket (DOCKER_HOST=unix://...); the decoded JSON body or None."""
    sock_path = os.environ["DOCKER_HOST"].removeprefix("unix://")
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(sock_path)
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: engine\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return json.loads(body) if head.split(b" ")[1] == b"200" else None


def answers(port):
    """Whether the proxy behind the local port answers within a second: a request without the
    Host header that HTTP/1.1 requires, which the proxy refuses itself (400) without asking an
    origin, and which the engine's port forwarder alone (it accepts for a container that does
    not listen) cannot answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(1)
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.1 400")
    except OSError:
        return False


def percentile(values, p):
    """Nearest rank: the smallest value with at least p % of the values at or below it."""
    v = sorted(values)
    return v[max(0, math.ceil(p / 100 * len(v)) - 1)]


def spread(values):
    return (f"p50 {percentile(values, 50):.2f} s, p95 {percentile(values, 95):.2f} s, "
            f"max {max(values):.2f} s")


def title(i):
    return f"c{i:05d}"


class Bench:
    def __init__(self, log, root, db):
        self.log = log
        self.root = root
        self.db = db
        self.missed = []
        self.nonce = int(time.time())

    def verdict(self, ok, goal):
        if not ok:
            self.missed.append(goal)
        return "met" if ok else "MISSED"

    def idle(self, timeout=300):
        if not wait_until(self.log, lambda: not self.log.running(), timeout):
            fail(f"a pass still runs after {timeout} s")

    def resource_files(self, client, rid):
        t = title(client)
        return [f"{self.root}/home/install/conf/kvar-nginx/{t}/kvar-agent{n:03d}/conf.d/{t}_{rid}.conf"
                for n in (1, 2)] + [f"{self.root}/etc/angie/http.d/angie-kvar-{t}.conf"]

    def alias(self, client, rid, tag):
        return f"{tag}-{self.nonce}.r{rid}.{title(client)}.example"

    def update(self, client, rid, tag):
        """The statement that gives the resource a new alias (besides its generated one)."""
        aliases = json.dumps([f"www.r{rid}.{title(client)}.example", self.alias(client, rid, tag)])
        return f"UPDATE manual_info SET aliases = '{aliases}' WHERE sid = {rid};\n"

    def commits(self, count=20):
        """Commit to served: one resource of a different client each time, each commit waiting
        for the pass of the one before to end."""
        to_end, own, to_files, took = [], [], [], []
        for i in range(count):
            self.idle()
            time.sleep(0.3)
            client = 1 + (i * 7) % 50  # 7 is prime to 50: a different client each time
            rid = client * 10 + 1
            before = self.log.started()
            committed = float(psql(self.db, self.update(client, rid, f"a{i}") +
                                   "SELECT extract(epoch FROM clock_timestamp());\n"))
            alias = self.alias(client, rid, f"a{i}")
            files = self.resource_files(client, rid)
            seen = None

            def files_have_it():
                nonlocal seen
                if seen is None and all(alias in open(f).read() for f in files):
                    seen = time.time()
                return seen is not None

            def pass_ended():
                files_have_it()
                return any(n > before and n in self.log.ends for n in self.log.starts)

            if not wait_until(self.log, pass_ended, 120):
                fail(f"commit {i + 1}: no pass ended within 120 s")
            n = min(n for n in self.log.starts if n > before)
            reasons = self.log.starts[n][1]
            end_at, code, secs, latency = self.log.ends[n]
            if "inventory" not in reasons or code != 0:
                fail(f"commit {i + 1}: pass {n} ({reasons}) ended with code {code}")
            wait_until(self.log, files_have_it, 5)
            to_end.append(end_at - committed)
            own.append(latency)
            took.append(secs)
            to_files.append((seen if seen else math.inf) - committed)
            print(f"    commit {i + 1:2d} ({title(client)}, resource {rid}): pass {n} ({reasons}) "
                  f"ended {end_at - committed:.2f} s after the commit (its own figure {latency:.1f} s, "
                  f"pass {secs:.1f} s); files {to_files[-1]:.2f} s", flush=True)
        p95 = percentile(to_end, 95)
        print(f"  1. commit to served, {count} commits of one resource each (p95 goal < 5 s: "
              f"{self.verdict(p95 < 5, 'commit to served p95 < 5 s')})")
        print(f"     to the end of its pass (the watcher's end line seen): {spread(to_end)}")
        print(f"     the watcher's own figure (first event to end):       {spread(own)}")
        print(f"     to the alias in both containers' resource files and the front file: {spread(to_files)}")
        print(f"     the pass alone: {spread(took)}")

    def kill(self, victims=((5, 1), (25, 2), (45, 1))):
        """docker kill of one container to it running and answering on its local port again."""
        back = []
        for client, number in victims:
            self.idle()
            time.sleep(0.3)
            t = title(client)
            name = f"kvar_{t}_{number:03d}"
            with open(f"{self.root}/home/install/kvar/{t}/{t}-kvar-agent{number:03d}/.ports.json") as f:
                saved = json.load(f)
            port = saved["resources"][0]["http_ports"]["80"]
            if not answers(port):
                fail(f"{name} does not answer on {port} before the kill")
            before = self.log.started()
            subprocess.run(["/usr/bin/docker", "kill", name], check=True, capture_output=True)
            killed = time.time()
            running_at = answered_at = None

            def up():
                nonlocal running_at, answered_at
                if running_at is None:
                    state = engine_get(f"/containers/{name}/json")
                    if state and state["State"]["Running"]:
                        running_at = time.time()
                if running_at is not None and answers(port):
                    answered_at = time.time()
                return answered_at is not None

            ok = wait_until(self.log, up, 120)
            wait_until(self.log, lambda: any(n > before and n in self.log.ends
                                             for n in self.log.starts), 120)
            passes = [f"pass {n} ({self.log.starts[n][1]})" for n in sorted(self.log.starts) if n > before]
            if not ok:
                fail(f"{name} did not answer on {port} within 120 s; {', '.join(passes)}")
            back.append(answered_at - killed)
            print(f"    {name}: running {running_at - killed:.2f} s, answering on 127.0.0.1:{port} "
                  f"{answered_at - killed:.2f} s after the kill; {', '.join(passes)}", flush=True)
        worst = max(back)
        print(f"  2. docker kill to answering again, {len(back)} containers: "
              f"{', '.join(f'{b:.2f}' for b in back)} s (goal < 10 s: "
              f"{self.verdict(worst < 10, 'killed container back < 10 s')})")

    def burst(self, commits=100, seconds=2.0, after=15):
        """commits in `seconds`, each its own transaction, spread over every resource; the
        passes it started, until `after` seconds after it and until they have ended."""
        self.idle()
        time.sleep(0.3)
        before = self.log.started()
        targets = [(c, c * 10 + k) for k in (1, 2) for c in range(1, 51)]
        script = "SELECT extract(epoch FROM clock_timestamp());\n"
        for j in range(commits):
            client, rid = targets[j % len(targets)]
            script += self.update(client, rid, f"b{j}")
            script += f"SELECT '' FROM pg_sleep({seconds / commits * 0.9:.4f});\n"
        script += "SELECT extract(epoch FROM clock_timestamp());\n"
        out = [x for x in psql(self.db, script).split("\n") if re.match(r"^[0-9.]+$", x)]
        first, last = float(out[0]), float(out[-1])
        # Until `after` seconds past the last commit, and until every pass it started has ended
        # and 3 s more have shown no further one.
        while True:
            wait_until(self.log, lambda: False, max(0.0, last + after - time.time()))
            self.idle(timeout=900)  # one pass tests and reloads every container
            settled = self.log.started()
            wait_until(self.log, lambda: self.log.started() > settled, 3)
            if self.log.started() == settled and time.time() >= last + after:
                break
        caused = [n for n in sorted(self.log.starts) if n > before]
        # Every resource has the alias of its last commit, in both containers and the front.
        stale = 0
        for j in range(commits - len(targets), commits):
            client, rid = targets[j % len(targets)]
            alias = self.alias(client, rid, f"b{j}")
            stale += sum(alias not in open(f).read() for f in self.resource_files(client, rid))
        for n in caused:
            print(f"    pass {n} ({self.log.starts[n][1][:60]}): {self.log.ends[n][2]:.1f} s, code "
                  f"{self.log.ends[n][1]}, ended {self.log.ends[n][0] - last:.2f} s after the last commit")
        ok = len(caused) <= 2 and stale == 0
        print(f"  3. burst of {commits} commits in {last - first:.2f} s over {len(targets)} resources: "
              f"{len(caused)} passes (goal at most 2), {stale} files without the last alias "
              f"(goal 0): {self.verdict(ok, 'burst: at most 2 passes, every change served')}")

    def idle_watch(self, seconds=45, interval=20):
        """With nothing changing: the passes in `seconds` (only the safety net's, each `interval`
        after the previous end) and the database connections each second."""
        self.idle()
        start = self.log.ends[max(self.log.ends)][0]
        quiet, busy = [], []
        query = (f"SELECT count(*), count(*) FILTER (WHERE application_name = 'kvar-main-watch' "
                 f"AND query LIKE 'LISTEN%') FROM pg_stat_activity WHERE datname = '{self.db}' "
                 f"AND backend_type = 'client backend';\n")
        while time.time() < start + seconds:
            at = time.time()
            self.log.poll()
            was = self.log.running()
            total, listening = (int(x) for x in psql("postgres", query).strip().split("|"))
            self.log.poll()
            # A sample counts as during a pass when one ran or ended within it, or ended less
            # than 0.2 s before it: a pass's backend may outlive its process by that much.
            near = any(e[0] >= at - 0.2 for e in self.log.ends.values())
            (busy if was or near or self.log.running() else quiet).append((total, listening))
            wait_until(self.log, lambda: False, max(0.0, 1 - (time.time() - start) % 1))
        self.idle()  # a pass started in the window is let end, for its time
        passes = [n for n in sorted(self.log.starts)
                  if start - 0.05 <= self.log.starts[n][0] < start + seconds]
        reasons = [self.log.starts[n][1] for n in passes]
        gaps = [self.log.starts[n][0] - self.log.ends[n - 1][0] for n in passes]
        expected = 0
        t = start
        while t + interval <= start + seconds:  # each safety net comes `interval` after an end
            expected += 1
            n = passes[expected - 1] if expected <= len(passes) else None
            t = self.log.ends[n][0] if n in self.log.ends else t + interval
        ok_passes = (len(passes) == expected and all(r == "interval" for r in reasons)
                     and all(abs(g - interval) < 1 for g in gaps))
        ok_conn = bool(quiet) and all(q == (1, 1) for q in quiet)
        print(f"  4. idle {seconds} s with the safety net at {interval} s: {len(passes)} passes "
              f"({', '.join(reasons) or 'none'}; {', '.join(f'{g:.2f}' for g in gaps)} s after the "
              f"pass before; expected {expected}; each took "
              f"{', '.join(f'{self.log.ends[n][2]:.1f}' for n in passes if n in self.log.ends)} s): "
              f"{self.verdict(ok_passes, 'idle: only the safety net passes')}")
        counts = sorted({q[0] for q in quiet})
        print(f"     database connections outside passes, {len(quiet)} samples: "
              f"{'/'.join(map(str, counts))} (the LISTEN one among them in "
              f"{sum(q[1] == 1 for q in quiet)}); during passes, {len(busy)} samples: at most "
              f"{max((b[0] for b in busy), default=0)} (goal outside passes: exactly the LISTEN "
              f"connection: {self.verdict(ok_conn, 'idle: one connection outside passes')})")


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    log_path, root, db, scenarios = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    log = WatchLog(log_path)
    bench = Bench(log, root, db)
    if not wait_until(log, lambda: 1 in log.ends, 300):
        fail("the watcher's first pass did not end within 300 s")
    for s in scenarios:
        load = open("/proc/loadavg").read().split()[:3]
        print(f"  ({s}: load average {' '.join(load)} at the start)", flush=True)
        {"commits": bench.commits, "kill": bench.kill, "burst": bench.burst,
         "idle": bench.idle_watch}[s]()
        sys.stdout.flush()
    return 1 if bench.missed else 0


if __name__ == "__main__":
    sys.exit(main())
