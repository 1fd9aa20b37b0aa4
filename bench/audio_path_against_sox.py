#!/usr/bin/env python3
"""The audio path as a whole process beside sox, by CPU time.

Runs bench_audio_path_file and sox over the same WAV file in turn, PAIRS
times after one warm-up of each, each writing to a pipe that this script
reads and throws away. CPU is the child's user plus system time from wait4.
Which of the two goes first alternates from pair to pair, so neither always
runs in the other's wake. Prints each pair, the median of the pairs' own
ratios for comparison, and last each side's median and the ratio of the two
medians, which is the figure.

Why the ratio of the medians: it is the figure the two medians printed
beside it give, where the median of the pairs' ratios could lie a tenth
away from them in either direction. The two runs of a pair are a second
apart and their CPU times barely move together on this machine (their
correlation is printed, +0.2 or so), so pairing cancels little, and a
pair's ratio carries the noise of both runs. Each side's median over the
same interleaved runs meets the machine's load alike.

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


def correlation(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    return sxy / (sxx * syy) ** 0.5 if sxx > 0 and syy > 0 else 0.0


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
    for pair in range(pairs):
        if pair % 2 == 0:
            a, bytes_a = run(ours)
            b, bytes_b = run(sox)
        else:
            b, bytes_b = run(sox)
            a, bytes_a = run(ours)
        # As much audio out of both, to the last frame: a run that
        # delivered less did less work.
        if abs(bytes_a - bytes_b) > 3840:
            sys.exit(f"the driver delivered {bytes_a} bytes and sox {bytes_b}")
        mine.append(a)
        theirs.append(b)
        ratios.append(a / b)
        print(f"driver {a:.3f} s ({bytes_a} bytes)  sox {b:.3f} s ({bytes_b} bytes)  ratio {a / b:.3f}"
              f"{'  (sox first)' if pair % 2 else ''}")
    ours_median, sox_median = statistics.median(mine), statistics.median(theirs)
    paired = statistics.median(ratios)
    print(f"correlation of the two runs of a pair {correlation(mine, theirs):+.2f}; median of the pairs' ratios "
          f"{paired:.3f} ({1 / paired:.2f}x)")
    print(f"load {load:.1f}  driver median {ours_median:.3f} s  sox median {sox_median:.3f} s"
          f"  ratio of medians {ours_median / sox_median:.4f} ({sox_median / ours_median:.3f}x)")


if __name__ == "__main__":
    main()
