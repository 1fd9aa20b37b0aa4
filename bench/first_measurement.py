#!/usr/bin/env python3
"""The first text measurement of a fresh process, builds side by side.

Runs each DRIVER (a build's bench/bench_first_measurement; two builds' to
compare a change) as a fresh process in turn, N rounds (31 by default), and
prints per driver the medians and quartiles of what each run reported: the
first measurement's CPU time on the measuring thread (the drawing module's
loading and its font set-up) and in the whole process (Pango's font threads
too), and the second measurement's. The load average is printed before and
after: on a shared machine, compare drivers of one run, not runs.

usage: first_measurement.py DRIVER [DRIVER ...] [--runs N]
"""
import json
import os
import statistics
import subprocess
import sys

FIGURES = [("firstThreadMs", "first, measuring thread"), ("firstProcessMs", "first, whole process"),
           ("secondThreadMs", "second, measuring thread")]


def quartiles(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 4], statistics.median(ordered), ordered[(3 * len(ordered)) // 4]


def main(argv):
    runs = 31
    drivers = []
    arguments = iter(argv)
    for argument in arguments:
        if argument == "--runs":
            runs = int(next(arguments))
        else:
            drivers.append(os.path.abspath(argument))
    if not drivers or runs < 1:
        sys.exit(__doc__)
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    results = {driver: [] for driver in drivers}
    for _ in range(runs):
        for driver in drivers:
            out = subprocess.run([driver], capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"{driver} failed ({out.returncode}): {out.stderr.strip()}")
            results[driver].append(json.loads(out.stdout))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    for driver, measured in results.items():
        print(f"{driver} ({runs} runs):")
        for key, name in FIGURES:
            low, middle, high = quartiles([run[key] for run in measured])
            print(f"  {name}: median {middle:.2f} ms (quartiles {low:.2f}-{high:.2f})")


if __name__ == "__main__":
    main(sys.argv[1:])
