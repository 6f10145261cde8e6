#!/usr/bin/python3
"""Where one pass's wall time went, from its trace (strace -f -ttt -T -s 64, bench/watch runs
it): the commands it started (from the start of each child to the end of the wait for it, by
command), the database (the pass's time inside system calls on its PostgreSQL sockets: the
connections' start and the check of each, and the queries), and the rest (its own work, files,
and the waits not on either), on one line.

    pass_trace.py TRACE

The traced pass runs slower than an untraced one (each traced call stops the process), so the
parts are for comparison with each other, not the untraced pass's times.
"""
import re
import sys
from collections import defaultdict

LINE = re.compile(r"^(\d+) +(\d+\.\d+) (.*)$")
CALL = re.compile(r"^(\w+)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
RESULT = re.compile(r"= (-?\d+)(?: \([^<]*\)| [A-Z]+ \([^<]*\))? <(\d+\.\d+)>$")
ARGV = re.compile(r'execve\("[^"]*", \[(.*?)\]')


def command_kind(argv):
    """A short name of a command: the program and what it does, without container names."""
    words = re.findall(r'"((?:[^"\\]|\\.)*)"', argv)
    if not words:
        return "?"
    prog = words[0].rsplit("/", 1)[-1]
    if prog == "docker" and len(words) > 1 and words[1] == "exec":
        program = [w.rsplit("/", 1)[-1] for w in words[3:4]]
        return " ".join(["docker exec"] + program + [w for w in words[4:] if not w.startswith("/")])
    if prog in ("docker", "docker-compose", "systemctl"):
        return " ".join([prog] + [w for w in words[1:3] if not w.startswith(("/", "kvar_"))][:1])
    return prog


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    main_pid = None
    first = last = None
    pending = {}  # pid: (call, start, args) of an unfinished call
    started = {}  # child pid: time its clone returned in the parent
    kinds = {}  # child pid: command kind
    commands = defaultdict(lambda: [0, 0.0])  # kind: [count, seconds]
    db_fds = set()
    db_time = 0.0
    setup_time = 0.0
    in_setup = set()  # DB fds not yet past their first query (the connection check)
    connections = queries = 0

    def finished(pid, call, start, args, ret, took):
        nonlocal db_time, setup_time, connections, queries
        if pid != main_pid:
            if call == "execve" and ret == 0 and pid in started and pid not in kinds:
                m = ARGV.search("execve(" + args)
                kinds[pid] = command_kind(m[1]) if m else "?"
            return
        if call in ("clone", "clone3", "vfork", "fork") and ret > 0:
            started[ret] = start + took
        elif call == "wait4" and ret in started:
            kind = kinds.get(ret, "thread")
            if kind != "thread":
                commands[kind][0] += 1
                commands[kind][1] += start + took - started[ret]
        elif call == "connect":
            fd = int(args.split(",", 1)[0])
            if ".s.PGSQL." in args:
                db_fds.add(fd)
                in_setup.add(fd)
                connections += 1
        elif call == "close":
            fd = int(args.split(")", 1)[0])
            db_fds.discard(fd)
            in_setup.discard(fd)
        fds = set()
        if call in ("connect", "sendto", "recvfrom", "sendmsg", "recvmsg", "read", "write"):
            fds = {int(args.split(",", 1)[0])}
        elif call in ("poll", "ppoll"):
            fds = {int(f) for f in re.findall(r"fd=(\d+)", args)}
        on_db = fds & db_fds
        if on_db:
            db_time += took
            if on_db & in_setup:
                setup_time += took
            if call == "sendto" and on_db:
                queries += 1
                if "SELECT 1" in args:
                    in_setup.difference_update(on_db)

    with open(sys.argv[1]) as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, at, rest = int(m[1]), float(m[2]), m[3]
            if main_pid is None:
                main_pid = pid
                first = at
            last = at
            if rest.startswith("+++") or rest.startswith("---"):
                continue
            r = RESUMED.match(rest)
            if r:
                call, start, args = pending.pop(pid, (r[1], at, ""))
                args += r[2]
            else:
                c = CALL.match(rest)
                if not c:
                    continue
                call, start, args = c[1], at, c[2]
                if rest.endswith("<unfinished ...>"):
                    pending[pid] = (call, start, args.removesuffix("<unfinished ...>").rstrip())
                    continue
            res = RESULT.search(args)
            if not res:
                continue
            finished(pid, call, start, args, int(res[1]), float(res[2]))
    wall = (last or 0) - (first or 0)
    spent = sum(s for _, s in commands.values())
    rest = wall - spent - db_time
    parts = ", ".join(f"{k} x{n} {s:.2f} s" for k, (n, s) in sorted(commands.items(), key=lambda x: -x[1][1]))
    print(f"{wall:.2f} s: commands {spent:.2f} s ({parts or 'none'}); database {db_time:.2f} s "
          f"over {connections} connections and {queries} sends (of it {setup_time:.2f} s opening "
          f"and checking the connections); the rest {rest:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
