#!/usr/bin/python3
"""Runs one command and prints what it cost, as shell assignments:

    wall=SECONDS own_cpu=SECONDS own_user=SECONDS own_system=SECONDS child_cpu=SECONDS status=N

own_cpu is the user and system time of the started process alone (own_user and own_system
the two parts: its own code, and the kernel's work for its system calls); child_cpu that of the
processes it waited for (the commands it ran). Both are read from the finished process before
it is reaped, which no outside timer can split.

    pass_run.py COMMAND [ARG ...]      (standard error goes where ours goes)
"""
import os
import sys
import time


def main():
    if len(sys.argv) < 2:
        print("usage: pass_run.py COMMAND [ARG ...]", file=sys.stderr)
        return 2
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)
    # Wait without reaping: the zombie's stat still holds its own and its children's times.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    with open(f"/proc/{pid}/stat") as f:
        # The command name (field 2) may hold blanks; the fields after it do not.
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    print(f"wall={wall:.3f} own_cpu={(utime + stime) / tick:.2f} "
          f"own_user={utime / tick:.2f} own_system={stime / tick:.2f} "
          f"child_cpu={(cutime + cstime) / tick:.2f} status={code}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
