#!/usr/bin/env python3
"""An idle helper's wake-ups and CPU, whole process.

Starts the helper in helper mode with nothing asked (standard input an open
pipe nobody writes), waits WARM seconds, then counts each thread's voluntary
and involuntary context switches (/proc/<pid>/task/*/status) and its time on
a CPU in nanoseconds (the first field of /proc/<pid>/task/*/schedstat; clock
ticks are too coarse for an idle process) over SPAN seconds. Extra arguments go to
the helper's environment as NAME=VALUE.

usage: idle_helper.py HELPER [WARM [SPAN]] [NAME=VALUE ...]
"""
import os
import subprocess
import sys
import tempfile
import time


def snapshot(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            status = open(f"/proc/{pid}/task/{tid}/status").read().splitlines()
            comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            ran = int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except FileNotFoundError:
            continue
        field = lambda name: int(next(l for l in status if l.startswith(name)).split()[1])
        out[tid] = (comm, field("voluntary_ctxt"), field("nonvoluntary_ctxt"), ran)
    return out


def main():
    args = [a for a in sys.argv[1:] if "=" not in a]
    extra = dict(a.split("=", 1) for a in sys.argv[1:] if "=" in a)
    helper = args[0]
    warm = float(args[1]) if len(args) > 1 else 5
    span = float(args[2]) if len(args) > 2 else 60
    home = tempfile.mkdtemp(prefix="rz-idle-")
    # The engine's ownership lock lives in the temporary folder: one of its
    # own, so a helper running elsewhere on the machine does not refuse this one.
    os.makedirs(os.path.join(home, "tmp"))
    env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"), RIREREZUDU_HELPER_TOKEN="ab" * 16, **extra)
    child = subprocess.Popen([helper, "--electron-helper"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
    time.sleep(warm)
    load = os.getloadavg()[0]
    before = snapshot(child.pid)
    start = time.monotonic()
    time.sleep(span)
    after = snapshot(child.pid)
    elapsed = time.monotonic() - start
    voluntary = involuntary = ran = 0
    for tid in sorted(after, key=int):
        comm, v, n, t = after[tid]
        v0, n0, t0 = before.get(tid, (comm, 0, 0, 0))[1:]
        voluntary += v - v0
        involuntary += n - n0
        ran += t - t0
        print(f"{tid:>8} {comm:<16} voluntary/s {(v - v0) / elapsed:7.2f} involuntary/s {(n - n0) / elapsed:6.2f}"
              f" cpu {(t - t0) / 1e6:8.2f} ms")
    cpu = 100 * ran / 1e9 / elapsed
    print(f"threads {len(after)}  voluntary/s {voluntary / elapsed:.2f}  involuntary/s {involuntary / elapsed:.2f}"
          f"  cpu {cpu:.3f}% of a core  load {load:.1f}")
    child.stdin.close()
    child.terminate()
    child.wait()


if __name__ == "__main__":
    main()
