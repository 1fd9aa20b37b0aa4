#!/usr/bin/env python3
"""An idle helper's memory, whole process.

Starts the helper in helper mode with nothing asked (standard input an open
pipe nobody writes, as bench/idle_helper.py does), waits WARM seconds (5 by
default), and reads /proc/<pid>/smaps_rollup: proportional (PSS) and
resident (RSS) set sizes, split into anonymous and file-backed memory. RUNS
helpers (3 by default) are measured one after another and the medians
printed; with --top, the mappings of the last one that cost the most PSS
(from /proc/<pid>/smaps, summed by file; anonymous memory by kind).

usage: idle_memory.py HELPER [WARM [RUNS]] [--top N] [NAME=VALUE ...]
  NAME=VALUE arguments go to the helper's environment.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as text:
        for line in text:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def by_mapping(pid):
    """PSS in kB of each mapped file, and of anonymous memory by kind."""
    costs = {}
    name = None
    with open(f"/proc/{pid}/smaps") as text:
        for line in text:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" not in parts[0]:
                # The path may hold spaces (the bundle's name does).
                name = line.split(None, 5)[5].strip() if len(parts) > 5 else "[anonymous]"
                if name.startswith("/"):
                    name = os.path.basename(name)
            elif parts[0] == "Pss:":
                costs[name] = costs.get(name, 0) + int(parts[1])
    return costs


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def measure(helper, warm, extra, top):
    home = tempfile.mkdtemp(prefix="rz-memory-")
    # The engine's ownership lock lives in the temporary folder: one of its
    # own, so a helper running elsewhere on the machine does not refuse this one.
    os.makedirs(os.path.join(home, "tmp"))
    env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"), RIREREZUDU_HELPER_TOKEN="ab" * 16, **extra)
    child = subprocess.Popen([helper, "--electron-helper"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
    try:
        time.sleep(warm)
        if child.poll() is not None:
            raise SystemExit(f"the helper ended early ({child.returncode})")
        figures = rollup(child.pid)
        figures["threads"] = threads(child.pid)
        costs = by_mapping(child.pid) if top else {}
    finally:
        child.stdin.close()
        child.terminate()
        child.wait()
    return figures, costs


def main():
    args = sys.argv[1:]
    top = 0
    if "--top" in args:
        at = args.index("--top")
        top = int(args[at + 1])
        del args[at:at + 2]
    extra = dict(a.split("=", 1) for a in args if "=" in a)
    args = [a for a in args if "=" not in a]
    if not args:
        raise SystemExit(__doc__)
    helper = os.path.abspath(args[0])
    warm = float(args[1]) if len(args) > 1 else 5
    runs = int(args[2]) if len(args) > 2 else 3
    load = os.getloadavg()[0]
    rows = []
    costs = {}
    for _ in range(runs):
        figures, costs = measure(helper, warm, extra, top)
        rows.append(figures)
        print(f"PSS {figures['Pss'] / 1024:6.2f} MB (anonymous {figures.get('Pss_Anon', 0) / 1024:5.2f},"
              f" file {figures.get('Pss_File', 0) / 1024:5.2f})  RSS {figures['Rss'] / 1024:6.2f} MB"
              f"  threads {figures['threads']}")
    median = lambda key: statistics.median(row.get(key, 0) for row in rows) / 1024
    print(f"median of {runs} idle helpers after {warm:g} s: PSS {median('Pss'):.2f} MB"
          f" (anonymous {median('Pss_Anon'):.2f}, file {median('Pss_File'):.2f}), RSS {median('Rss'):.2f} MB,"
          f" load {load:.1f}")
    for name, kb in sorted(costs.items(), key=lambda item: -item[1])[:top]:
        print(f"  {kb / 1024:6.2f} MB  {name}")


if __name__ == "__main__":
    main()
