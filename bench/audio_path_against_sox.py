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

With --before OLD_DRIVER, an older build's driver runs in every round as
well, so a change is measured against what it replaced in the same minutes
rather than against another hour's sox, and the two drivers must deliver
the same bytes (compared by digest), as a change to the path's cost must
not change its audio. With --floor FLOOR_DRIVER, bench_audio_path_floor
(the same reader and libsoxr with nothing of the path around them) runs in
every round too: the driver's median over its median is the path's own
share, and sox's over it the highest ratio the path could reach. The sides
run in an order that turns from round to round (each goes first equally
often), and each line carries the load average of its round. The last
lines give each side's median and its ratio of medians against sox.

usage: audio_path_against_sox.py [--before OLD_DRIVER] [--floor FLOOR_DRIVER] DRIVER in.wav [ROUNDS]
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys


def run(argv, digest=False):
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    delivered = 0
    hasher = hashlib.sha256() if digest else None
    while chunk := child.stdout.read(1 << 16):
        delivered += len(chunk)
        if hasher:
            hasher.update(chunk)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed ({child.returncode}): {err.decode(errors='replace')}")
    return usage.ru_utime + usage.ru_stime, delivered, hasher.hexdigest() if hasher else None


def correlation(xs, ys):
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    return sxy / (sxx * syy) ** 0.5 if sxx > 0 and syy > 0 else 0.0


def load_average():
    with open("/proc/loadavg") as loadavg:
        return float(loadavg.read().split()[0])


def same_audio(driver_bytes, sox_bytes):
    # As much audio out of both, to the last frame: a run that delivered
    # less did less work.
    if abs(driver_bytes - sox_bytes) > 3840:
        sys.exit(f"the driver delivered {driver_bytes} bytes and sox {sox_bytes}")


def against_sox(ours, sox, pairs):
    run(ours)
    run(sox)
    load = load_average()
    mine, theirs, ratios = [], [], []
    for pair in range(pairs):
        if pair % 2 == 0:
            a, bytes_a, _ = run(ours)
            b, bytes_b, _ = run(sox)
        else:
            b, bytes_b, _ = run(sox)
            a, bytes_a, _ = run(ours)
        same_audio(bytes_a, bytes_b)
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


def side_by_side(old, new, floor, sox, rounds):
    sides = {"old": old, "new": new, "floor": floor, "sox": sox}
    sides = {name: argv for name, argv in sides.items() if argv}
    names = list(sides)
    for argv in sides.values():
        run(argv)
    times = {name: [] for name in sides}
    loads = []
    for index in range(rounds):
        # Each side goes first, second, ... equally often, and every other
        # cycle the order runs backwards, so no side always follows another.
        turn = index % len(names)
        order = names[turn:] + names[:turn]
        if (index // len(names)) % 2:
            order.reverse()
        load = load_average()
        loads.append(load)
        got = {}
        for name in order:
            got[name] = run(sides[name], digest=name in ("old", "new"))
        if "old" in got and got["old"][2] != got["new"][2]:
            sys.exit(f"the old and new drivers delivered different audio ({got['old'][1]} and {got['new'][1]} bytes)")
        for name in got:
            if name != "sox":
                same_audio(got[name][1], got["sox"][1])
        for name in sides:
            times[name].append(got[name][0])
        sox_s = got["sox"][0]
        line = f"load {load:5.2f}"
        for name in names[:-1]:
            line += f"  {name} {got[name][0]:.3f} s ({sox_s / got[name][0]:.2f}x)"
        line += f"  sox {sox_s:.3f} s"
        if "old" in got:
            line += f"  new/old {got['new'][0] / got['old'][0]:.3f}"
        print(f"{line}  order {'-'.join(order)}")
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"load {min(loads):.1f}-{max(loads):.1f} over {rounds} rounds")
    if "old" in sides:
        lower = sum(1 for o, n in zip(times["old"], times["new"]) if n < o)
        ratios = [n / o for o, n in zip(times["old"], times["new"])]
        print(f"the new driver cost less in {lower} of {rounds} rounds; median of the rounds' new/old"
              f" {statistics.median(ratios):.3f}")
    for name in names[:-1]:
        print(f"{name} median {medians[name]:.3f} s  ratio of medians {medians['sox'] / medians[name]:.3f}x")
    print(f"sox median {medians['sox']:.3f} s")
    if "old" in sides:
        print(f"old/new {medians['old'] / medians['new']:.3f}")
    if "floor" in sides:
        print(f"new/floor {medians['new'] / medians['floor']:.3f}: the path's own share above the least its work costs")


def main():
    parser = argparse.ArgumentParser(description="The audio path's driver against sox, by CPU time.")
    parser.add_argument("--before", metavar="OLD_DRIVER", help="an older build's driver, run beside in every round")
    parser.add_argument("--floor", metavar="FLOOR_DRIVER",
                        help="bench_audio_path_floor, the reader and libsoxr alone, run beside in every round")
    parser.add_argument("driver")
    parser.add_argument("wav")
    parser.add_argument("pairs", nargs="?", type=int, default=15)
    args = parser.parse_args()
    # -D: sox dithers when it cuts to 16 bits and the path does not; the
    # comparison is of the same recipe, so sox goes without it too.
    sox = ["sox", args.wav, "-D", "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", "-"]
    if args.before or args.floor:
        side_by_side([args.before, args.wav] if args.before else None, [args.driver, args.wav],
                     [args.floor, args.wav] if args.floor else None, sox, args.pairs)
    else:
        against_sox([args.driver, args.wav], sox, args.pairs)


if __name__ == "__main__":
    main()
