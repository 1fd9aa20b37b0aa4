#!/usr/bin/env python3
"""Fifty dictations in one helper process, and its memory after each.

Runs the built helper against the loopback dictation service and peers in
the simulated editor, as scripts/demo/run-demo.sh does, with a timeline of
COUNT dictations (50 by default), each started and finished with the
trackpad's double tap, as a user would, the next begun once the helper is
idle again. The helper's /proc/PID/smaps_rollup is read once each
dictation and the work that follows it are over: anonymous memory (the
heap and the threads' stacks: what a leak or an unbounded queue or cache
grows) and PSS, and from /proc/PID/smaps the anonymous memory of the main
heap, of the other allocator pools and of the threads' stacks, to tell
which one grows.

The reading waits READ_AFTER seconds after the dictation came to rest. A
dictation's work runs on for seconds after its end (the prewarmed
connection is held five, the event history's next upload compresses and
sends what it all wrote), and the helper gives the dictation's freed
memory back to the system only once that is over (eleven seconds of quiet
after the end). Read three seconds after the rest, as before, each figure
caught that tail at a different point: the upload's compressor buffers
resident or not, the allocator's free pages kept or not, and the readings
moved by 300-400 kB between one dictation and the next with no change in
what the helper held.

Beside the memory, each line gives the CPU the helper spent since the
reading before (the dictation, its tail and the wait before it: user and
system time of every thread, from /proc/PID/stat), and which threads spent
it, by name; the summary gives its medians by tens and its slope.

Flat means: anonymous memory at the end at most FLAT_KB kB (300) or 1 %,
whichever is larger, above its figure at the tenth dictation, each figure
the median of three readings (the ninth to the eleventh, the last three):
the allocator's arenas move a single reading by a few hundred kB either
way. Over forty dictations that bound is 7.5 kB a dictation. Growth above
the bound is told apart: one step (the readings from the tenth on split in
two runs, each flat, at the split that fits them best, the step making most
of the growth) is a one-time cost, such as a thread's allocator arena
first used at that dictation, and is named from the mappings and threads
that changed at the step; a slope (growth spread over the readings) is
what a leak or an unbounded cache looks like. A one-time step within
STEP_KB kB (1 MB) counts as flat. The script exits 1 when it is not flat,
2 when the run itself failed (the helper ended early, a dictation did not
finish).

usage: fifty_dictations.py [--build DIR] [--count N] [--sample NAME] [--keep] [--wrap WORDS]
  the table goes to standard output; the run's folder is
  BUILD/bench-fifty (kept with --keep, else removed on success)
"""
import argparse
import json
import os
import plistlib
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts", "demo"))
import roads  # noqa: E402  (the demo's lines and waits, shared)
from idle_memory import rollup  # noqa: E402  (this folder: the process's smaps_rollup in kB)

EXE = "Contents/MacOS/RirerezuduDictationHelper"
BUNDLE = "bundle/Rirerezudu Dictation Helper.app"
FLAT_KB = 300
FLAT_SHARE = 0.01
# A single step up at one dictation, flat on both sides, up to this size is
# a one-time cost rather than growth.
STEP_KB = 1024
# Each run either side of a step counts as flat at the same rate as the
# whole: FLAT_KB over forty dictations.
FLAT_SLOPE_KB = FLAT_KB / 40
REST = "rest.txt"
# Seconds from the rest line to the reading, and to the next dictation's
# first double tap.
READ_AFTER = 13
NEXT_AFTER = 14


def timeline(count, log):
    """COUNT dictations, each with the demo's retries for a start or an
    end a loaded machine did not take, and a line appended to REST once the
    helper is idle after it."""
    def wait(line, seconds, **more):
        spec = {"file": log, "line": line, "withinMs": seconds * 1000}
        spec.update(more)
        return spec

    later_recording = {"withdrawnBy": [roads.IDLE, "next=finishing"]}
    steps = []
    at = 2000
    for n in range(count):
        first = {"atMs": at, "trackpad": "doubleTap"}
        if n == 0:
            first["waitFor"] = wait(roads.READY, 10, withdrawnBy=[roads.VETOED])
        else:
            first["waitFor"] = wait(roads.IDLE, 60, withdrawnBy=[roads.RECORDING, "next=finishing"])
        steps.append(first)
        for k in range(1, 4):
            again = {"atMs": at + k, "trackpad": "doubleTap",
                     "waitFor": wait([roads.READY] + roads.NOT_TAKEN, 10, withdrawnBy=[roads.VETOED],
                                     unless=roads.RECORDING, newOnly=True)}
            if n > 0:
                again["waitFor"]["unlessWithdrawnBy"] = ["next=finishing", roads.IDLE]
            steps.append(again)
        end = at + 4500
        made = {"atMs": end, "trackpad": "doubleTap", "waitFor": wait(roads.RECORDING, 10, **later_recording)}
        steps.append(made)
        for k in (1, 2, 3, 4):
            again = {"atMs": end + 1500 * k, "trackpad": "doubleTap",
                     "waitFor": wait(roads.RECORDING, 10, unless=roads.FINISHING, **later_recording)}
            again["waitFor"]["unlessWithdrawnBy"] = [roads.RECORDING]
            steps.append(again)
        rest = end + 6001
        steps.append({"atMs": rest, "append": {"file": REST, "line": f"rest {n + 1}"},
                      "waitFor": wait([roads.IDLE, roads.OFFERED], 60,
                                      withdrawnBy=[roads.RECORDING, "next=finishing"])})
        # Time for the dictation's tail and the helper's give-back, and for
        # the memory to be read before the next start.
        at = rest + NEXT_AFTER * 1000
    steps.append({"atMs": at, "report": "report.json"})
    steps.sort(key=lambda step: step["atMs"])
    return steps


class LogMirror(threading.Thread):
    """Copies the helper's log lines that the timeline waits on into a file
    that is never rotated. The timeline reads a waited-for file from where
    it stands when the step falls due, and the log is rotated every two
    megabytes (every few dictations here): a line written just before a
    rotation would be missed, and the run would stop. This thread follows
    the log from its first line, the rest of a file renamed aside included,
    and counts the dictations that settled in the editor."""

    def __init__(self, log, into):
        super().__init__(daemon=True)
        self.log, self.into = log, into
        self.settled = 0
        self.stopping = threading.Event()

    def run(self):
        held, inode, pending = None, None, b""
        with open(self.into, "ab", buffering=0) as out:
            while not self.stopping.is_set():
                try:
                    named = os.stat(self.log).st_ino
                except FileNotFoundError:
                    named = None
                if held is None and named is not None:
                    held, inode = open(self.log, "rb"), named
                if held is not None:
                    pending += held.read()
                    *lines, pending = pending.split(b"\n")
                    kept = [line for line in lines if MIRRORED.search(line)]
                    self.settled += sum(SETTLED in line for line in lines)
                    if kept:
                        out.write(b"".join(line + b"\n" for line in kept))
                    if named is not None and named != inode:
                        # Renamed aside: what it still held was read above.
                        held.close()
                        held, pending = None, b""
                        continue
                self.stopping.wait(0.05)
            if held is not None:
                held.close()


MIRRORED = re.compile(rb"DictationState\]|DictationTargetPreparation\]|TrackpadGesture\]|MouseHold|"
                      rb"HybridTargetStability\]|SpeechBubbleRecovery\]")
SETTLED = roads.SETTLED.encode()


def wait_for_line(path, predicate, seconds, alive=lambda: True):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as text:
                for line in text:
                    found = predicate(line.rstrip("\n"))
                    if found:
                        return found
        if not alive():
            return None
        time.sleep(0.1)
    return None


def helper_pid(program, child):
    """The helper's process: the child itself, or under a wrapper (a heap
    profiler, say) the process running the run's own copy of the helper."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and child.poll() is None:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/exe") == program:
                        return int(entry)
                except OSError:
                    pass
        time.sleep(0.1)
    sys.exit("the helper did not start")


def anonymous_by_kind(pid):
    """Anonymous kB of the main heap, of glibc's other allocator pools (each
    a mapping aligned to its 64 MB reservation) and of the threads' stacks
    (a mapping just above a one-page guard); the rest (libraries' data, the
    main stack, large blocks mapped alone) is left out."""
    kinds = {"heap": 0, "pools": 0, "stacks": 0}
    previous, current = None, None
    with open(f"/proc/{pid}/smaps") as text:
        for line in text:
            parts = line.split()
            if "-" in parts[0] and ":" not in parts[0] and len(parts) >= 5:
                start, end = (int(x, 16) for x in parts[0].split("-"))
                name = line.split(None, 5)[5].strip() if len(parts) > 5 else ""
                after_guard = (previous is not None and previous[2].startswith("---") and previous[1] == start
                               and previous[1] - previous[0] == 4096)
                if name == "[heap]":
                    kind = "heap"
                elif name:
                    kind = None
                elif start % (64 << 20) == 0:
                    kind = "pools"
                elif after_guard:
                    kind = "stacks"
                else:
                    kind = None
                previous, current = (start, end, parts[1]), kind
            elif parts[0] == "Anonymous:" and current:
                kinds[current] += int(parts[1])
    return kinds


def anonymous_by_mapping(pid):
    """Anonymous kB of each mapping that holds some, by its start address and
    name, so two readings tell which mapping grew (or appeared)."""
    mappings = {}
    current = None
    with open(f"/proc/{pid}/smaps") as text:
        for line in text:
            parts = line.split()
            if "-" in parts[0] and ":" not in parts[0] and len(parts) >= 5:
                name = line.split(None, 5)[5].strip() if len(parts) > 5 else ""
                current = (parts[0].split("-")[0], name)
            elif parts[0] == "Anonymous:" and current and int(parts[1]):
                mappings[current] = int(parts[1])
    return mappings


TICK = os.sysconf("SC_CLK_TCK")


def cpu_ms(stat_path):
    """User and system time of a process or thread, in ms."""
    with open(stat_path) as text:
        fields = text.read().rpartition(")")[2].split()
    # After the name: state is field 3, utime 14 and stime 15 of the whole.
    return (int(fields[11]) + int(fields[12])) * 1000 / TICK


def threads_cpu(pid):
    """CPU in ms of each live thread, by its id and name."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as text:
                name = text.read().strip()
            threads[(int(tid), name)] = cpu_ms(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            pass  # ended between the listing and the read
    return threads


def by_name(before, after):
    """CPU in ms each thread name spent between two readings (a thread that
    began in between counts from zero; one that ended is not seen)."""
    spent = {}
    for key, ms in after.items():
        spent[key[1]] = spent.get(key[1], 0) + ms - before.get(key, 0)
    return spent


def best_step(values):
    """The split of VALUES into two runs, each held at its median, that
    leaves the least absolute deviation: (index of the first value after the
    step, the step's height). None for fewer than six values."""
    if len(values) < 6:
        return None
    best = None
    for k in range(3, len(values) - 2):
        left, right = values[:k], values[k:]
        ml, mr = statistics.median(left), statistics.median(right)
        cost = sum(abs(v - ml) for v in left) + sum(abs(v - mr) for v in right)
        if best is None or cost < best[0]:
            best = (cost, k, mr - ml)
    return best[1], best[2]


def slope(values):
    xs = list(range(len(values)))
    mx, my = statistics.mean(xs), statistics.mean(values)
    return sum((x - mx) * (y - my) for x, y in zip(xs, values)) / sum((x - mx) ** 2 for x in xs)


def step_cause(before, after, threads_before, threads_after, spent):
    """What changed between two readings: the mappings whose anonymous
    memory grew most (a fresh one marked new), the threads begun or ended,
    and the threads that spent the most CPU in between."""
    grew = []
    for key, kb in after.items():
        more = kb - before.get(key, 0)
        if more > 0:
            grew.append((more, key, key not in before))
    grew.sort(reverse=True)
    parts = []
    for more, (start, name), fresh in grew[:4]:
        kind = name or ("allocator pool" if int(start, 16) % (64 << 20) == 0 else "anonymous")
        parts.append(f"{kind} at {start} {more:+d} kB" + (" (new)" if fresh else ""))
    began = sorted({name for _, name in threads_after.keys() - threads_before.keys()})
    ended = sorted({name for _, name in threads_before.keys() - threads_after.keys()})
    if began:
        parts.append("threads begun: " + ", ".join(began))
    if ended:
        parts.append("threads ended: " + ", ".join(ended))
    busiest = sorted(spent.items(), key=lambda item: -item[1])[:3]
    parts.append("CPU by thread " + ", ".join(f"{name} {ms:.0f} ms" for name, ms in busiest))
    return "; ".join(parts) if parts else "no mapping grew"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--sample", default="hello")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--wrap", default="", help="words run before the helper's command (a heap profiler)")
    args = parser.parse_args()
    if args.count < 12:
        sys.exit("--count must be at least 12 (the tenth dictation and some after it)")
    build = os.path.abspath(args.build)
    samples = os.path.join(build, "speech-samples")
    run = os.path.join(build, "bench-fifty")
    shutil.rmtree(run, ignore_errors=True)
    home = os.path.join(run, "home")
    ca = os.path.join(build, "demo", "ca")
    os.makedirs(home)
    os.makedirs(ca, exist_ok=True)
    os.makedirs(os.path.join(run, "tmp"), mode=0o700)
    shutil.copy(os.path.join(samples, args.sample + ".wav"), os.path.join(run, "sample.wav"))
    shutil.copytree(os.path.join(build, BUNDLE), os.path.join(run, "Helper.app"), symlinks=True)
    log = os.path.join(home, "Library/Logs/DezodUdividozor/DezodUdividozor.jsonl")

    children = []

    def stop_all():
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()

    try:
        service_out = os.path.join(run, "service.out")
        service = subprocess.Popen([os.path.join(build, "tools/loopback-dictation-service"), "0", samples, ca],
                                   stdin=subprocess.PIPE, stdout=open(service_out, "w"),
                                   stderr=open(os.path.join(run, "service.err"), "w"))
        children.append(service)
        port = wait_for_line(service_out, lambda line: line if line.isdigit() else None, 10)
        if not port:
            sys.exit("the loopback service gave no port")
        service.stdin.write(f"sample {args.sample}\n".encode())
        service.stdin.flush()
        peers_out = os.path.join(run, "peers.out")
        peers = subprocess.Popen([os.path.join(build, "tools/loopback-peers"), ca, os.path.join(run, "received.json")],
                                 stdin=subprocess.PIPE, stdout=open(peers_out, "w"),
                                 stderr=open(os.path.join(run, "peers.err"), "w"))
        children.append(peers)
        origins = {}

        def peer_lines(line):
            name, _, value = line.partition(" ")
            origins[name] = value
            return all(key in origins for key in ("account", "session", "collector")) or None

        if not wait_for_line(peers_out, peer_lines, 10):
            sys.exit("the loopback peers gave no origins")

        plist_path = os.path.join(run, "Helper.app/Contents/Info.plist")
        with open(plist_path, "rb") as file:
            plist = plistlib.load(file)
        # A bundle identifier of the helper kind would wait for a parent app.
        plist["CFBundleIdentifier"] = plist["CFBundleIdentifier"].replace(".DictationHelper", ".DictationDemo")
        plist["RirerezuduServiceURL"] = origins["account"]
        plist["RirerezuduEventHistoryCollectorURL"] = origins["collector"]
        plist["RirerezuduEventHistoryEnabled"] = True
        with open(plist_path, "wb") as file:
            plistlib.dump(plist, file)
        account = os.path.join(home, "Library/Application Support/Rirerezudu Development")
        os.makedirs(account, mode=0o700)
        # The account's session is kept readable by its owner alone.
        session = os.open(os.path.join(account, "account-session-development-v2"),
                          os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(session, origins["session"].encode())
        os.close(session)

        with open(os.path.join(ROOT, "scripts/demo/editor.json")) as file:
            world = json.load(file)
        world.pop("screenFrames", None)
        signals = os.path.join(run, "signals.txt")
        world["timeline"] = timeline(args.count, signals)
        world["journal"] = "journal.jsonl"
        scenario = os.path.join(run, "scenario.json")
        with open(scenario, "w") as file:
            json.dump(world, file, indent=1)

        env = dict(os.environ, HOME=home, TMPDIR=os.path.join(run, "tmp"), RIREREZUDU_SIM_SCENARIO=scenario,
                   SSL_CERT_FILE=os.path.join(ca, "test-ca.pem"),
                   RIREREZUDU_CONNECT_TO=",".join(f"{host}:443=127.0.0.1:{port}" for host in (
                       "dictation.rirerezudu.com", "dictation-release-test.rirerezudu.com")))
        program = os.path.join(run, "Helper.app", EXE)
        helper = subprocess.Popen(args.wrap.split() + [program], env=env, cwd=run,
                                  stdout=open(os.path.join(run, "helper.out"), "w"),
                                  stderr=open(os.path.join(run, "helper.err"), "w"))
        children.append(helper)
        pid = helper_pid(program, helper)
        mirror = LogMirror(log, signals)
        mirror.start()
        load_before = os.getloadavg()
        began = time.monotonic()
        rest = os.path.join(run, REST)
        journal = os.path.join(run, "journal.jsonl")
        alive = lambda: helper.poll() is None
        figures = []
        mappings = []
        threads = []
        cpu = []
        cpu_by_name = []
        last_cpu, last_threads = cpu_ms(f"/proc/{pid}/stat"), threads_cpu(pid)
        for n in range(1, args.count + 1):
            seen = wait_for_line(rest, lambda line, n=n: line == f"rest {n}", 120, alive)
            if not seen:
                expired = wait_for_line(journal, lambda line: line if "timelineWaitExpired" in line else None, 0)
                print(f"dictation {n} did not come to rest"
                      + (f" (the helper ended, status {helper.returncode})" if not alive() else "")
                      + (f": {expired}" if expired else ""), file=sys.stderr)
                return 2
            time.sleep(READ_AFTER)
            fields = rollup(pid)
            kinds = anonymous_by_kind(pid)
            figures.append(fields)
            mappings.append(anonymous_by_mapping(pid))
            now_cpu, now_threads = cpu_ms(f"/proc/{pid}/stat"), threads_cpu(pid)
            cpu.append(now_cpu - last_cpu)
            cpu_by_name.append(by_name(last_threads, now_threads))
            threads.append(now_threads)
            last_cpu, last_threads = now_cpu, now_threads
            busiest = sorted(cpu_by_name[-1].items(), key=lambda item: -item[1])[:3]
            print(f"after dictation {n:2d}: anonymous {fields.get('Anonymous', 0):6d} kB "
                  f"(main heap {kinds['heap']}, other pools {kinds['pools']}, stacks {kinds['stacks']}), "
                  f"PSS {fields.get('Pss', 0):6d} kB (anonymous {fields.get('Pss_Anon', 0):6d}), "
                  f"RSS {fields.get('Rss', 0):6d} kB; CPU {cpu[-1]:4.0f} ms ("
                  + ", ".join(f"{name} {ms:.0f}" for name, ms in busiest) + f"), {len(now_threads)} threads",
                  flush=True)
        took = time.monotonic() - began
        load_after = os.getloadavg()
        texts = mirror.settled
    finally:
        stop_all()
        if "mirror" in locals():
            mirror.stopping.set()
            mirror.join()

    anonymous = [f.get("Anonymous", 0) for f in figures]
    tenth, last = statistics.median(anonymous[8:11]), statistics.median(anonymous[-3:])
    growth = last - tenth
    bound = max(FLAT_KB, FLAT_SHARE * tenth)
    tail = anonymous[-20:]
    rate = slope(tail)
    flat = growth <= bound
    print(f"{args.count} dictations in {took:.0f} s ({texts} texts settled in the editor), load "
          f"{load_before[0]:.1f} before, {load_after[0]:.1f} after")
    # The first reading holds the launch's work as well; from the second on
    # each is one dictation with its tail and the wait after it.
    steady = cpu[1:]
    tens = [statistics.median(steady[i:i + 10]) for i in range(0, len(steady) - 5, 10)]
    print(f"CPU per dictation: first (with the launch) {cpu[0]:.0f} ms, then median {statistics.median(steady):.0f} ms "
          f"(by tens {', '.join(f'{t:.0f}' for t in tens)}); slope {slope(steady):+.2f} ms a dictation")
    print(f"anonymous memory: first {anonymous[0]} kB, at the tenth {tenth:.0f} kB, at the end {last:.0f} kB "
          f"(medians of three); growth {growth:+.0f} kB (flat: at most {bound:.0f} kB); "
          f"the last {len(tail)} readings' slope {rate:+.1f} kB a dictation")
    print(f"PSS: tenth {figures[9].get('Pss', 0)} kB, last {figures[-1].get('Pss', 0)} kB")
    # From the tenth on: one step, or a slope?
    since = anonymous[9:]
    step = best_step(since)
    verdict = "flat" if flat else "NOT flat"
    if step:
        at, height = step
        n = at + 10  # the dictation after which the step is first read
        before_run, after_run = since[:at], since[at:]
        slopes = [slope(run) for run in (before_run, after_run) if len(run) >= 5]
        one_step = (height >= growth / 2 and all(abs(r) <= FLAT_SLOPE_KB for r in slopes))
        print(f"best single step: {height:+.0f} kB at dictation {n} (runs of {len(before_run)} and {len(after_run)} "
              f"readings, slopes " + ", ".join(f"{r:+.1f}" for r in slopes) + " kB a dictation)")
        if not flat and height >= growth / 2:
            # Named whether or not the runs beside it are flat: it is most of
            # the growth either way.
            print(f"at dictation {n}: " + step_cause(mappings[n - 2], mappings[n - 1], threads[n - 2], threads[n - 1],
                                                      cpu_by_name[n - 1]))
        if not flat and one_step:
            if height <= STEP_KB and growth - height <= bound:
                verdict = f"flat but for one step of {height:+.0f} kB at dictation {n}"
            else:
                verdict = f"NOT flat: one step of {height:+.0f} kB at dictation {n}"
        elif not flat:
            verdict = "NOT flat: a slope, not one step"
    print(verdict)
    if not args.keep:
        shutil.rmtree(run, ignore_errors=True)
    return 0 if verdict.startswith("flat") else 1


if __name__ == "__main__":
    sys.exit(main())
