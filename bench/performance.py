#!/usr/bin/env python3
"""The helper's performance figures side by side, from one run, with the load.

Runs, in turn and on the same machine minutes:
  - the demo dictation (scripts/demo/run-demo.sh, screen frames off) with the
    helper under bench/metered_run.py: its CPU (user + system, from wait4)
    over RUNS runs, each followed at once by a run of the demo's fixed
    wake-up schedule kept by a bare C++ program with empty tasks
    (bench/wake_schedule_floor.py): the floor under the demo's CPU, taken in
    pairs so that both sides of a ratio see the same machine minutes; the
    median of the pairs' ratios beside both sides' absolute figures; the
    same again against the schedule with the capture's wake-ups too (the
    render thread's buffers and their deliveries to the pool); then
    once under strace: the calls that force data to disk, counted per store;
  - every text shape at 100,000 characters through cleaning and formatting
    (bench_service_text), and the search over shapes for growth faster than
    the text (the TextShapeGrowthTest of rz_tests_transcript);
  - start to the first line on standard output ("helperReady", helper mode,
    an existing home folder) against a bare C++ program printing one line,
    median of alternating starts (bench/start_against_bare.py);
  - the logging call's p99.9 per kind of record (bench_logging);
  - the audio path against sox by CPU, the ratio of the two sides' medians
    over interleaved runs (bench/audio_path_against_sox.py);
  - an idle helper's wake-ups and CPU (bench/idle_helper.py) and its PSS
    and RSS (bench/idle_memory.py);
  - fifty dictations in one helper process, its anonymous memory from the
    tenth to the last (bench/fifty_dictations.py; about seventeen minutes,
    --dictations 0 leaves it out).
Writes a markdown table to standard output and to OUT (default
BUILD/performance.md), with the load average before and after and the
cores. Slow (a few minutes): not a test; run by hand or in CI's own step.

usage: performance.py [--build DIR] [--out FILE] [--runs N] [--starts N] [--pairs N] [--dictations N]
"""
import argparse
import datetime
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)
import wake_schedule_floor  # noqa: E402  (beside this script)
HELPER_IN_BUNDLE = "bundle/Rirerezudu Dictation Helper.app/Contents/MacOS/RirerezuduDictationHelper"
TARGETS = ["rz_demo", "bench_service_text", "bench_logging", "bench_audio_path_file", "rz_tests_transcript"]
# Goals the figures are read against.
GOALS = {"cpu": 0.100, "floor": 4.0, "fsyncs": 20, "shape": 50.0, "growth": 5.0, "start": 2.5, "logging": 100.0, "audio": 4.3, "pss": 14 * 1024}


def say(text):
    print(f"performance: {text}", file=sys.stderr, flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, text=True, stdout=subprocess.PIPE, **kwargs).stdout


def load():
    return os.getloadavg()


# ---- The demo dictation


def demo(build, scenario, wrapper, run_dir):
    env = dict(os.environ, ROOT=ROOT, BUILD_DIR=build, RZ_DEMO_RUN_DIR=run_dir,
               RZ_DEMO_HELPER_WRAPPER=" ".join(shlex.quote(w) for w in wrapper))
    result = subprocess.run(["bash", os.path.join(ROOT, "scripts/demo/run-demo.sh"), "--scenario", scenario],
                            env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.exit(f"performance: the demo failed:\n{result.stdout[-3000:]}")


def demo_against_floor(build, scenario, work, runs):
    """RUNS pairs of a metered demo dictation and, at once after it, a run of
    the floor program: per pair the helper's CPU and voluntary switches, the
    floor's, and their ratio."""
    peer = wake_schedule_floor.build_peer(work)
    # The capture's wake-ups follow the microphone's rate: the demo's sample's.
    with wave.open(os.path.join(build, "speech-samples", "hello.wav")) as sample:
        rate = sample.getframerate()
    pairs = []
    for n in range(runs):
        meter = os.path.join(work, f"cpu-{n}.json")
        demo(build, scenario, [sys.executable, os.path.join(BENCH, "metered_run.py"), meter, "--"],
             os.path.join(work, "demo"))
        cost = json.load(open(meter))
        helper = cost["userSeconds"] + cost["systemSeconds"]
        floor = json.loads(run([peer]))
        capture = json.loads(run([peer, "1", str(rate)]))
        pairs.append({"helper": helper, "helperSwitches": cost["voluntarySwitches"], "floor": floor["cpuSeconds"],
                      "floorSwitches": floor["voluntarySwitches"], "ratio": helper / floor["cpuSeconds"],
                      "captureFloor": capture["cpuSeconds"], "captureFloorSwitches": capture["voluntarySwitches"],
                      "captureRatio": helper / capture["cpuSeconds"], "captureRate": rate})
        say(f"pair {n + 1}/{runs}: demo dictation {helper * 1000:.0f} ms of helper CPU, floor "
            f"{floor['cpuSeconds'] * 1000:.0f} ms ({pairs[-1]['ratio']:.1f}×), with the capture's wake-ups "
            f"{capture['cpuSeconds'] * 1000:.0f} ms ({pairs[-1]['captureRatio']:.1f}×)")
    return pairs


# Folders of the helper's home, shortest first, that name a store.
STORES = [("Library/Application Support/Rirerezudu/LocalRecordings", "recording log"),
          ("Library/Application Support/Rirerezudu/CentralEvidencePending", "evidence pending"),
          ("Library/Application Support/Rirerezudu/DiagnosticAudioPending", "diagnostic audio spool"),
          ("Library/Logs/DezodUdividozor/EventHistory", "event history"),
          ("Library/Preferences", "preferences"),
          ("Library/Application Support/Rirerezudu Development/connection-identity", "connection identity"),
          ("Library/Application Support/Rirerezudu Development", "account"),
          ("Library/Application Support/Rirerezudu", "data root")]


def dictation_began(home):
    """When the demo's dictation began, in seconds since the epoch, from the
    helper's log: the earlier of the speech anticipation the user's first
    tap starts and the dictation's first state change; None when the log
    has neither."""
    log = os.path.join(home, "Library/Logs/DezodUdividozor/DezodUdividozor.jsonl")
    if not os.path.exists(log):
        return None
    began = None
    for line in open(log, errors="replace"):
        try:
            record = json.loads(line)
        except ValueError:
            continue
        message = record.get("message", "")
        if (record.get("category") == "SpeechAnticipation" and "phase=started" in message) or (
                record.get("category") == "DictationState" and "next=requestingPermission" in message):
            stamp = datetime.datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ")
            at = stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
            began = at if began is None else min(began, at)
            if record.get("category") == "DictationState":
                break
    return began


def demo_fsyncs(build, scenario, work):
    """The calls that force data to disk, per store: those from the
    dictation's beginning on, and those of the launch before it
    (in the demo's fresh home, where the launch also sets the home up).
    Without the dictation's start in the log every call counts as the
    dictation's."""
    trace = os.path.join(work, "sync.trace")
    run_dir = os.path.join(work, "demo")
    demo(build, scenario, [sys.executable, os.path.join(BENCH, "metered_run.py"), os.path.join(work, "trace.json"),
                           "--trace", trace, "--"], run_dir)
    home = os.path.join(run_dir, "home") + "/"
    began = dictation_began(home)
    dictation, launch = {}, {}
    for line in open(trace):
        # pid time call(fd<path>) = result; a call split by another thread's
        # is counted at its start.
        match = re.match(r"\d+\s+([\d.]+)\s+(\w+)\(\d+<([^>]*)>", line)
        if not match:
            continue
        path = match.group(3)
        if not path.startswith(home):
            continue  # the simulated desktop's own files (its report)
        relative = path[len(home):]
        name = next((store for folder, store in STORES if relative.startswith(folder)), relative)
        stores = launch if began is not None and float(match.group(1)) < began else dictation
        stores[name] = stores.get(name, 0) + 1
    return dictation, launch, began is not None


def by_store(stores):
    return ", ".join(f"{name} {count}" for name, count in sorted(stores.items(), key=lambda kv: -kv[1]))


# ---- Text, start, logging, audio, idle


def text_shapes(build):
    out = run([os.path.join(build, "bench/bench_service_text"), "--benchmark_format=json",
               "--benchmark_min_time=0.1"])
    shapes = {b["label"]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    growth = subprocess.run([os.path.join(build, "tests/rz_tests_transcript"),
                             "--gtest_filter=TextShapeGrowthTest.*"], text=True, stdout=subprocess.PIPE)
    count = re.search(r"(\d+) shapes; worst growth for four times the text: ([\d.]+), (.*)", growth.stdout)
    slowest = re.search(r"slowest at 100000 bytes: ([\d.]+) ms, (.*)", growth.stdout)
    # The shapes still superlinear or slow when measured again (the test's failures).
    confirmed = re.findall(r"^(.*) grows ([\d.]+) times for four times the text", growth.stdout, re.M)
    search = None
    if count:
        search = {"shapes": int(count.group(1)), "growth": float(count.group(2)), "worst": count.group(3),
                  "slowestMs": float(slowest.group(1)) if slowest else None,
                  "slowest": slowest.group(2) if slowest else None}
    return shapes, search, confirmed


def start_times(build, starts):
    """Medians in seconds of the helper's start to helperReady and a bare C++ program's, from start_against_bare.py."""
    out = run([sys.executable, os.path.join(BENCH, "start_against_bare.py"), os.path.join(build, HELPER_IN_BUNDLE),
               "--runs", str(starts)])
    bare = re.search(r"bare C\+\+ program: median ([\d.]+) ms", out)
    helper = re.search(r"to its first line: median ([\d.]+) ms", out)
    return float(helper.group(1)) / 1e3, float(bare.group(1)) / 1e3


def logging_tails(build):
    out = run([os.path.join(build, "bench/bench_logging"), "--benchmark_format=json",
               "--benchmark_filter=BurstLatency|LatencyByKind"])
    tails = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        kind = b.get("label") or "burst"
        tails[kind] = max(tails.get(kind, 0.0), b["p99.9_us"])
    return tails


def audio_against_sox(build, work, pairs):
    wav = os.path.join(work, "audio-in.wav")
    if not os.path.exists(wav):
        # Ten minutes of 48 kHz stereo float noise, the recipe the notes use.
        run(["sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", wav, "synth", "600",
             "pinknoise"])
    out = run([sys.executable, os.path.join(BENCH, "audio_path_against_sox.py"),
               os.path.join(build, "bench/bench_audio_path_file"), wav, str(pairs)])
    last = out.strip().splitlines()[-1]
    match = re.search(r"driver median ([\d.]+) s  sox median ([\d.]+) s  ratio of medians [\d.]+ \(([\d.]+)x\)", last)
    return float(match.group(1)), float(match.group(2)), float(match.group(3))


def idle(build):
    """Wake-ups and CPU from idle_helper.py, PSS and RSS in kB from idle_memory.py."""
    helper = os.path.join(build, HELPER_IN_BUNDLE)
    out = run([sys.executable, os.path.join(BENCH, "idle_helper.py"), helper, "5", "10"])
    summary = re.search(r"voluntary/s ([\d.]+).*cpu ([\d.]+)% of a core", out)
    out = run([sys.executable, os.path.join(BENCH, "idle_memory.py"), helper, "5", "3"])
    memory = re.search(r"idle helpers after .*: PSS ([\d.]+) MB .*RSS ([\d.]+) MB", out)
    return (float(summary.group(1)), float(summary.group(2)), int(float(memory.group(1)) * 1024),
            int(float(memory.group(2)) * 1024))


def many_dictations(build, count):
    """From fifty_dictations.py: anonymous memory in kB at the tenth and at
    the end (medians of three), the bound, whether it was flat, and PSS at
    the end; None when the run itself failed."""
    child = subprocess.run([sys.executable, os.path.join(BENCH, "fifty_dictations.py"), "--build", build,
                            "--count", str(count)], text=True, stdout=subprocess.PIPE)
    found = re.search(r"at the tenth (\d+) kB, at the end (\d+) kB .*growth ([+-]?\d+) kB \(flat: at most (\d+) kB\)",
                      child.stdout)
    pss = re.search(r"PSS: tenth (\d+) kB, last (\d+) kB", child.stdout)
    if child.returncode not in (0, 1) or not found or not pss:
        return None
    tenth, last, growth, bound = (int(found.group(i)) for i in range(1, 5))
    return {"tenth": tenth, "last": last, "growth": growth, "bound": bound, "flat": child.returncode == 0,
            "pss": int(pss.group(2))}


# ---- The table


def verdict(ok):
    return "met" if ok else "**not met**"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out")
    parser.add_argument("--runs", type=int, default=5, help="demo dictations timed, each paired with the floor's")
    parser.add_argument("--starts", type=int, default=21, help="starts of each program")
    parser.add_argument("--pairs", type=int, default=15, help="audio path and sox pairs")
    parser.add_argument("--dictations", type=int, default=50, help="dictations in one process (0: none)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = args.out or os.path.join(build, "performance.md")
    for tool in ("strace", "sox"):
        if not shutil.which(tool):
            sys.exit(f"performance: {tool} is missing (scripts/common.sh's rz_install_missing installs it)")
    say("building what it runs")
    subprocess.run(["cmake", "--build", build, "--target"] + TARGETS, check=True, stdout=subprocess.DEVNULL)
    # One folder, emptied each run but for the audio input it makes once.
    work = os.path.join(build, "performance")
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        if name != "audio-in.wav":
            path = os.path.join(work, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    # The demo's desktop without its screen recording: the frames are the
    # stand-in desktop's own cost, drawn only when a scenario asks.
    scenario = json.load(open(os.path.join(ROOT, "scripts/demo/editor.json")))
    scenario.pop("screenFrames", None)
    plain = os.path.join(work, "editor.json")
    json.dump(scenario, open(plain, "w"))

    before = load()
    started = time.strftime("%Y-%m-%d %H:%M %Z")
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], text=True,
                            stdout=subprocess.PIPE).stdout.strip()
    say("demo dictations, each beside its wake-up schedule alone")
    pairs = demo_against_floor(build, plain, work, args.runs)
    cpu = [p["helper"] for p in pairs]
    floor = [p["floor"] for p in pairs]
    ratios = [p["ratio"] for p in pairs]
    capture_floor = [p["captureFloor"] for p in pairs]
    capture_ratios = [p["captureRatio"] for p in pairs]
    say("the demo dictation's calls that force data to disk")
    dictation_syncs, launch_syncs, split = demo_fsyncs(build, plain, work)
    fsyncs = sum(dictation_syncs.values())
    say("text shapes")
    shapes, search, confirmed = text_shapes(build)
    say("starts")
    helper_start, bare_start = start_times(build, args.starts)
    say("logging")
    tails = logging_tails(build)
    say("audio path against sox")
    driver, sox, audio_ratio = audio_against_sox(build, work, args.pairs)
    say("idle helper")
    wakeups, idle_cpu, pss, rss = idle(build)
    many = None
    if args.dictations:
        say(f"{args.dictations} dictations in one process")
        many = many_dictations(build, args.dictations)
    after = load()

    slowest = max(shapes, key=shapes.get)
    worst_tail = max(tails, key=tails.get)
    rows = [
        ("helper CPU for one demo dictation (user + system, whole process, screen frames off)",
         f"≤ {GOALS['cpu'] * 1000:.0f} ms",
         f"median {statistics.median(cpu) * 1000:.0f} ms ({', '.join(f'{c * 1000:.0f}' for c in cpu)}); "
         f"{statistics.median(p['helperSwitches'] for p in pairs):.0f} voluntary context switches",
         verdict(statistics.median(cpu) <= GOALS["cpu"])),
        ("the same dictation's fixed wake-ups alone (detector, heartbeat, outline, paced frames) in a bare C++ "
         "program with empty tasks, run after each demo dictation", "—",
         f"median {statistics.median(floor) * 1000:.0f} ms ({', '.join(f'{c * 1000:.0f}' for c in floor)}); "
         f"{statistics.median(p['floorSwitches'] for p in pairs):.0f} voluntary context switches", ""),
        ("the demo dictation's helper CPU against the floor program's, pair by pair",
         f"≤ {GOALS['floor']:.0f}×",
         f"median {statistics.median(ratios):.1f}× ({', '.join(f'{r:.1f}' for r in ratios)}; "
         f"{len(pairs)} interleaved pairs)", verdict(statistics.median(ratios) <= GOALS["floor"])),
        (f"the same schedule with the capture's wake-ups too (a render thread handing one 1024-frame buffer at a "
         f"time at {pairs[0]['captureRate']} Hz to a queue on the pool), run after the floor above", "—",
         f"median {statistics.median(capture_floor) * 1000:.0f} ms "
         f"({', '.join(f'{c * 1000:.0f}' for c in capture_floor)}); "
         f"{statistics.median(p['captureFloorSwitches'] for p in pairs):.0f} voluntary context switches", ""),
        ("the demo dictation's helper CPU against the floor with the capture's wake-ups, pair by pair",
         f"≤ {GOALS['floor']:.0f}×",
         f"median {statistics.median(capture_ratios):.1f}× ({', '.join(f'{r:.1f}' for r in capture_ratios)}; "
         f"{len(pairs)} interleaved pairs)", verdict(statistics.median(capture_ratios) <= GOALS["floor"])),
        ("fsync, fdatasync and the like per demo dictation", f"≤ {GOALS['fsyncs']}",
         f"{fsyncs} per dictation ({by_store(dictation_syncs)}); " +
         (f"{sum(launch_syncs.values())} more at the launch before it in a fresh home "
          f"({by_store(launch_syncs) or 'none'})" if split else "the dictation's start not found in the log: "
          "the launch's counted with it"),
         verdict(fsyncs <= GOALS["fsyncs"])),
        ("100,000 characters through cleaning and formatting, slowest shape", f"< {GOALS['shape']:.0f} ms",
         f"{shapes[slowest]:.1f} ms ({slowest}; {len(shapes)} shapes)", verdict(shapes[slowest] < GOALS["shape"])),
        ("the search over shapes (single shapes repeated, and long runs of one followed by another): growth for "
         "four times the text, and the slowest taken to 100,000 bytes", f"≤ {GOALS['growth']:.0f}×, < "
         f"{GOALS['shape']:.0f} ms",
         (f"worst on the first pass {search['growth']:.2f}× ({search['worst']}), slowest "
          f"{search['slowestMs']:.1f} ms ({search['slowest']}), {search['shapes']} shapes" if search else "no result") +
         ("; measured again: " + ", ".join(f"{shape} {float(ratio):.1f}×" for shape, ratio in confirmed)
          if confirmed else "; none superlinear or slow when measured again"),
         verdict(search is not None and not confirmed)),
        ("start to helperReady against a bare C++ program", f"≤ {GOALS['start']:g}×",
         f"{helper_start / bare_start:.2f}× ({helper_start * 1000:.1f} ms against {bare_start * 1000:.1f} ms, "
         f"medians of {args.starts})", verdict(helper_start / bare_start <= GOALS["start"])),
        ("logging call p99.9, worst kind of record", f"< {GOALS['logging']:.0f} µs",
         f"{tails[worst_tail]:.1f} µs ({worst_tail}; " +
         ", ".join(f"{kind} {value:.1f}" for kind, value in tails.items()) + ")",
         verdict(tails[worst_tail] < GOALS["logging"])),
        ("audio path against sox, same recipe without dither, CPU", f"≥ {GOALS['audio']:g}×",
         f"{audio_ratio:.2f}× (driver {driver:.3f} s, sox {sox:.3f} s, medians of {args.pairs} pairs)",
         verdict(audio_ratio >= GOALS["audio"])),
        ("idle helper PSS / RSS", f"< {GOALS['pss'] // 1024} MB / —",
         f"{pss / 1024:.1f} / {rss / 1024:.1f} MB ({wakeups:.1f} wake-ups a second, {idle_cpu:.2f} % of a core)",
         verdict(pss < GOALS["pss"])),
    ]
    if args.dictations:
        rows.append((f"{args.dictations} dictations in one process: anonymous memory from the tenth to the last "
                     "(medians of three)", "flat",
                     f"{many['tenth']} → {many['last']} kB ({many['growth']:+d} kB, flat at most {many['bound']} kB); "
                     f"PSS at the end {many['pss'] / 1024:.1f} MB" if many else "the run failed",
                     verdict(many is not None and many["flat"])))
    lines = [f"Measured {started} at {commit} by `bench/performance.py`; load average before "
             f"{before[0]:.2f} / {before[1]:.2f} / {before[2]:.2f}, after {after[0]:.2f} / {after[1]:.2f} / "
             f"{after[2]:.2f} (1, 5, 15 min), {os.cpu_count()} cores.", "",
             "| figure | goal | measured | |", "|---|---|---|---|"]
    lines += [f"| {figure} | {goal} | {measured} | {ok} |" for figure, goal, measured, ok in rows]
    text = "\n".join(lines) + "\n"
    with open(out, "w") as f:
        f.write(text)
    print(text)
    say(f"written to {out}")


if __name__ == "__main__":
    main()
