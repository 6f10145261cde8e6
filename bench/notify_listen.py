#!/usr/bin/env python3
"""Listening sessions standing for the watchers of many hosts, for bench/notify_cost.

    notify_listen.py CONNINFO N

Opens N libpq sessions, each LISTEN kvar_inventory, prints "ready", then reads every
notification as it comes, as a watcher does. On SIGTERM it prints the fewest and the most
notifications one session received and exits. libpq through ctypes: no driver to install.
"""
import ctypes
import select
import signal
import sys


class Notify(ctypes.Structure):
    _fields_ = [("relname", ctypes.c_char_p), ("be_pid", ctypes.c_int),
                ("extra", ctypes.c_char_p), ("next", ctypes.c_void_p)]


pq = ctypes.CDLL("libpq.so.5")
pq.PQconnectdb.restype = ctypes.c_void_p
pq.PQconnectdb.argtypes = [ctypes.c_char_p]
pq.PQstatus.argtypes = [ctypes.c_void_p]
pq.PQerrorMessage.restype = ctypes.c_char_p
pq.PQerrorMessage.argtypes = [ctypes.c_void_p]
pq.PQexec.restype = ctypes.c_void_p
pq.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pq.PQresultStatus.argtypes = [ctypes.c_void_p]
pq.PQclear.argtypes = [ctypes.c_void_p]
pq.PQsocket.argtypes = [ctypes.c_void_p]
pq.PQconsumeInput.argtypes = [ctypes.c_void_p]
pq.PQnotifies.restype = ctypes.POINTER(Notify)
pq.PQnotifies.argtypes = [ctypes.c_void_p]
pq.PQfreemem.argtypes = [ctypes.c_void_p]

CONNECTION_OK, PGRES_COMMAND_OK = 0, 1


def fail(conn, what):
    sys.exit(f"notify_listen: {what}: {pq.PQerrorMessage(conn).decode()}")


def main():
    conninfo, n = sys.argv[1].encode(), int(sys.argv[2])
    sessions = {}
    for _ in range(n):
        conn = pq.PQconnectdb(conninfo)
        if pq.PQstatus(conn) != CONNECTION_OK:
            fail(conn, "connect")
        res = pq.PQexec(conn, b"LISTEN kvar_inventory")
        ok = pq.PQresultStatus(res) == PGRES_COMMAND_OK
        pq.PQclear(res)
        if not ok:
            fail(conn, "LISTEN")
        sessions[pq.PQsocket(conn)] = [conn, 0]

    def done(*_):
        counts = [s[1] for s in sessions.values()] or [0]
        print(f"{min(counts)} {max(counts)}", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, done)
    print("ready", flush=True)
    poller = select.poll()
    for fd in sessions:
        poller.register(fd, select.POLLIN)
    while True:
        for fd, _ in poller.poll():
            conn, _count = sessions[fd]
            if pq.PQconsumeInput(conn) == 0:
                fail(conn, "read")
            while True:
                n = pq.PQnotifies(conn)
                if not n:
                    break
                sessions[fd][1] += 1
                pq.PQfreemem(n)


if __name__ == "__main__":
    main()
