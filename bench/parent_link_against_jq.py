#!/usr/bin/env python3
"""The whole helper against `jq -c .` over the same parent-link lines.

Writes N "refresh" envelopes (surfaces alternating) to a file, then runs the
helper (helper mode, the lines on standard input, its answers read from a
pipe and thrown away) and jq over that file in turn, PAIRS times after one
warm-up of each, and prints each pair and the medians: wall time, CPU time
(user + system, all threads) and the helper's time over jq's.

usage: parent_link_against_jq.py HELPER [PAIRS [LINES]]
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import json

TOKEN = "benchmark-link-secret-0123456789abcdef0123"


def envelope(i):
    return json.dumps({"authToken": TOKEN, "surface": "settings" if i % 2 else "onboarding",
                       "message": {"bridgeVersion": 46, "type": "action", "requestID": f"r{i}",
                                   "payload": {"action": "refresh"}}}, separators=(",", ":"))


def timed(argv, stdin_path, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(stdin_path, "rb") as lines:
        child = subprocess.Popen(argv, stdin=lines, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        while child.stdout.read(1 << 16):
            pass
        child.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    helper = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    work = tempfile.mkdtemp(prefix="rz-link-jq-")
    lines = os.path.join(work, "refresh.jsonl")
    with open(lines, "w") as out:
        for i in range(count):
            out.write(envelope(i) + "\n")
    # A temporary folder of its own too: the engine's ownership lock lives
    # there, and a helper running elsewhere on the machine must not refuse this one.
    env = dict(os.environ, HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"),
               RIREREZUDU_HELPER_TOKEN=TOKEN)
    os.makedirs(env["HOME"])
    os.makedirs(env["TMPDIR"])
    helper_argv = [helper, "--electron-helper"]
    jq_argv = ["jq", "-c", "."]
    timed(helper_argv, lines, env)  # warm-up; makes the home folder
    timed(jq_argv, lines, env)
    rows = []
    for _ in range(pairs):
        load = os.getloadavg()[0]
        h = timed(helper_argv, lines, env)
        j = timed(jq_argv, lines, env)
        rows.append((load, h, j))
        print(f"load {load:5.2f}  helper {h[0]:.3f} s (cpu {h[1]:.3f})  jq {j[0]:.3f} s (cpu {j[1]:.3f})"
              f"  ratio {h[0] / j[0]:.2f}", flush=True)
    med = statistics.median
    print(f"median: helper {med(r[1][0] for r in rows):.3f} s cpu {med(r[1][1] for r in rows):.3f} s; "
          f"jq {med(r[2][0] for r in rows):.3f} s cpu {med(r[2][1] for r in rows):.3f} s; "
          f"helper/jq time {med(r[1][0] / r[2][0] for r in rows):.2f} "
          f"(the helper's throughput is {1 / med(r[1][0] / r[2][0] for r in rows):.2f}x jq's); "
          f"load {min(r[0] for r in rows):.1f}-{max(r[0] for r in rows):.1f}")


if __name__ == "__main__":
    main()
