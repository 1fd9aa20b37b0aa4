#!/usr/bin/env python3
"""The audio path as a whole process beside sox, by CPU time, pair by pair.

Runs bench_audio_path_file and sox over the same WAV file in turn, PAIRS
times after one warm-up of each, each writing to a pipe that this script
reads and throws away. CPU is the child's user plus system time from wait4.
Prints each pair, then the medians and the median of the ratios.

usage: audio_path_against_sox.py DRIVER in.wav [PAIRS]
"""
import os
import statistics
import subprocess
import sys


def run(argv):
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    delivered = 0
    while chunk := child.stdout.read(1 << 16):
        delivered += len(chunk)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed ({child.returncode}): {err.decode(errors='replace')}")
    return usage.ru_utime + usage.ru_stime, delivered


def main():
    driver, wav = sys.argv[1], sys.argv[2]
    pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    # -D: sox dithers when it cuts to 16 bits and the path does not; the
    # comparison is of the same recipe, so sox goes without it too.
    sox = ["sox", wav, "-D", "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", "-"]
    ours = [driver, wav]
    run(ours)
    run(sox)
    load = os.getloadavg()[0]
    mine, theirs, ratios = [], [], []
    for _ in range(pairs):
        a, bytes_a = run(ours)
        b, bytes_b = run(sox)
        mine.append(a)
        theirs.append(b)
        ratios.append(a / b)
        print(f"driver {a:.3f} s ({bytes_a} bytes)  sox {b:.3f} s ({bytes_b} bytes)  ratio {a / b:.3f}")
    median = statistics.median(ratios)
    print(f"load {load:.1f}  driver median {statistics.median(mine):.3f} s  sox median {statistics.median(theirs):.3f} s"
          f"  ratio median {median:.3f} ({1 / median:.2f}x)")


if __name__ == "__main__":
    main()
