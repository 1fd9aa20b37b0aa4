#!/usr/bin/env python3
"""Where the demo dictation's helper CPU goes, by phase and by thread, beside
the fixed wake-up schedule's (bench/wake_schedule_floor.py) in the same
minutes.

Runs the demo (scripts/demo/run-demo.sh, screen frames off) RUNS times with
the helper under this script's meter, each run followed at once by the floor
program twice (its schedule alone, then with the capture's wake-ups at the
demo sample's rate), both metered alike. The meter reads every thread's run
time and context switches from /proc (schedstat, status) every 25 ms, so a
phase's figure is what its threads ran between the two readings around it.
The phases follow the demo's timeline from the program's start: the launch
(to 0.5 s), idle before the first double tap (to 2.05 s; the floor's to
2.0 s), recording (to 6.55 s; the floor's to 6.5 s) and after (the stop, the
insertion, the stores' work and the idle tail to the end). Threads: the
main thread, the pool ("rz-pool"), the network thread ("rz-network") and the
rest (the engine's render thread, the timer thread; all of the floor's
other threads). Prints medians over the runs, the load before each run
beside them.

usage: demo_by_phase.py [--build DIR] [--runs N]
       demo_by_phase.py --meter OUT.json -- COMMAND [ARG ...]   (the meter alone)
"""
import argparse
import collections
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)
import performance  # noqa: E402  (beside this script)
import wake_schedule_floor  # noqa: E402

PHASES = ["launch", "idle before", "recording", "after"]
HELPER_BOUNDS = [0.0, 0.5, 2.05, 6.55, float("inf")]
FLOOR_BOUNDS = [0.0, 0.0, 2.0, 6.5, float("inf")]


def read_threads(pid):
    """Every thread's name, run time (ns), voluntary and involuntary switches."""
    rows = {}
    base = f"/proc/{pid}/task"
    try:
        tids = os.listdir(base)
    except FileNotFoundError:
        return rows
    for tid in tids:
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                ran = int(f.read().split()[0])
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            voluntary = involuntary = 0
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        voluntary = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        involuntary = int(line.split()[1])
            rows[tid] = [name, ran, voluntary, involuntary]
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            pass
    return rows


def meter(out, command, quiet=False):
    """Runs COMMAND, passing a termination request on, and writes its threads'
    readings and its whole CPU (wait4) to OUT; answers its exit status.
    `quiet`: its standard output is not passed on."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL if quiet else None)

    def forward(signum, _frame):
        try:
            os.kill(child.pid, signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    started = time.monotonic()
    readings = []
    while True:
        readings.append([time.monotonic() - started, read_threads(child.pid)])
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.025)
    code = os.waitstatus_to_exitcode(status)
    with open(out, "w") as f:
        json.dump({"status": code, "mainThread": str(child.pid), "cpuSeconds": usage.ru_utime + usage.ru_stime,
                   "voluntarySwitches": usage.ru_nvcsw, "readings": readings}, f)
    return code if code >= 0 else 128 - code


def by_phase(path, bounds):
    """Per phase, CPU (ms) and voluntary switches per kind of thread."""
    d = json.load(open(path))
    readings = d["readings"]

    def at(t):
        # Each thread's last reading at or before t (a thread that ended keeps its last).
        merged = {}
        for when, rows in readings:
            if when > t:
                break
            merged.update(rows)
        return merged

    def kind(tid, name):
        if tid == d["mainThread"]:
            return "main"
        if name.startswith("rz-pool"):
            return "pool"
        if name == "rz-network":
            return "network"
        return "other"

    phases = {}
    for i, phase in enumerate(PHASES):
        before, after = at(bounds[i]), at(bounds[i + 1])
        cpu, switches = collections.Counter(), collections.Counter()
        for tid, (name, ran, voluntary, _) in after.items():
            was = before.get(tid)
            cpu[kind(tid, name)] += (ran - (was[1] if was else 0)) / 1e6
            switches[kind(tid, name)] += voluntary - (was[2] if was else 0)
        phases[phase] = (cpu, switches)
    return d["cpuSeconds"] * 1000, d["voluntarySwitches"], phases


def demo(build, scenario, out, run_dir):
    performance.demo(build, scenario, [sys.executable, os.path.abspath(__file__), "--meter", out, "--"], run_dir)


def summary(label, runs):
    kinds = ["main", "pool", "network", "other"]
    total = [r[0] for r in runs]
    lines = [f"{label}: {statistics.median(total):.0f} ms median ({', '.join(f'{c:.0f}' for c in total)}), "
             f"{statistics.median(r[1] for r in runs):.0f} voluntary switches"]
    for phase in PHASES:
        cpu = [sum(r[2][phase][0].values()) for r in runs]
        switches = [sum(r[2][phase][1].values()) for r in runs]
        parts = []
        for k in kinds:
            if not any(r[2][phase][0].get(k) or r[2][phase][1].get(k) for r in runs):
                continue
            parts.append(f"{k} {statistics.median(r[2][phase][0].get(k, 0) for r in runs):.1f} ms/"
                         f"{statistics.median(r[2][phase][1].get(k, 0) for r in runs):.0f}")
        lines.append(f"  {phase:12s} {statistics.median(cpu):6.1f} ms {statistics.median(switches):5.0f} switches"
                     f"   ({'; '.join(parts)})")
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--meter":
        if len(sys.argv) < 5 or sys.argv[3] != "--":
            sys.exit(__doc__)
        return meter(sys.argv[2], sys.argv[4:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with wave.open(os.path.join(build, "speech-samples", "hello.wav")) as sample:
        rate = sample.getframerate()
    with tempfile.TemporaryDirectory(prefix="rz-phases-") as work:
        scenario = json.load(open(os.path.join(ROOT, "scripts/demo/editor.json")))
        scenario.pop("screenFrames", None)
        plain = os.path.join(work, "editor.json")
        json.dump(scenario, open(plain, "w"))
        peer = wake_schedule_floor.build_peer(work)
        helper, floor, capture, loads = [], [], [], []
        for n in range(args.runs):
            loads.append(os.getloadavg()[0])
            out = os.path.join(work, f"helper-{n}.json")
            demo(build, plain, out, os.path.join(work, "demo"))
            helper.append(by_phase(out, HELPER_BOUNDS))
            for target, extra in ((floor, []), (capture, ["1", str(rate)])):
                out = os.path.join(work, f"floor-{n}.json")
                meter(out, [peer] + (extra or ["1"]), quiet=True)
                target.append(by_phase(out, FLOOR_BOUNDS))
            print(f"run {n + 1}/{args.runs}: load {loads[-1]:.1f}, helper {helper[-1][0]:.0f} ms, floor "
                  f"{floor[-1][0]:.0f} ms, with the capture's wake-ups {capture[-1][0]:.0f} ms",
                  file=sys.stderr, flush=True)
    print(f"load before each run: {', '.join(f'{x:.1f}' for x in loads)}; {os.cpu_count()} cores")
    print("per phase: CPU and voluntary switches, medians (by thread: ms/switches)")
    print(summary("helper", helper))
    print(summary("floor", floor))
    print(summary(f"floor with the capture's wake-ups ({rate} Hz)", capture))


if __name__ == "__main__":
    sys.exit(main())
