#!/usr/bin/env python3
"""The helper's start against a bare C++ program's, whole processes.

Times each program from just before it is started to its first line on
standard output (the helper's is `helperReady`, in helper mode with an
existing home folder: a first start runs untimed to make it), the two
alternating N times (21 by default), and prints the medians and their
ratio, with the CPU time the helper's threads had used when its line came
(from /proc/PID/task/*/schedstat: steadier than the wall time on a busy
machine). Then what the dynamic loader did: the shared libraries mapped in the
helper when its line came (from /proc/PID/maps), and for each program the
libraries the loader started before its main (LD_DEBUG=libs), its symbol
relocations and its own start-up time (LD_DEBUG=statistics, median of 5).

The bare program is one line of C++ through iostream, compiled here with
the system's c++ -O2 unless --bare names another program.

usage: start_against_bare.py HELPER [HELPER ...] [--runs N] [--bare PROGRAM] [--libraries]
  several helpers (two builds, say) are started in turn, each start
  followed by one of the bare program's
  --libraries  also lists the libraries mapped at each helper's first line
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

BARE_SOURCE = '#include <iostream>\nint main() { std::cout << "ready" << std::endl; }\n'


def build_bare(folder):
    source = os.path.join(folder, "bare.cpp")
    program = os.path.join(folder, "bare")
    with open(source, "w") as out:
        out.write(BARE_SOURCE)
    subprocess.run(["c++", "-O2", "-o", program, source], check=True)
    return program


def helper_environment():
    home = tempfile.mkdtemp(prefix="rz-start-")
    # The engine's ownership lock lives in the temporary folder: one of its
    # own, so a helper running elsewhere on the machine does not refuse this one.
    os.makedirs(os.path.join(home, "tmp"))
    return dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"), RIREREZUDU_HELPER_TOKEN="ab" * 16)


def mapped_libraries(pid):
    libraries = set()
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
            if re.search(r"\.so(\.|$)", os.path.basename(path)):
                libraries.add(path)
    return sorted(libraries)


def cpu_seconds(pid):
    """CPU time of all of a process's threads so far (schedstat, nanoseconds)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def start(command, env, look=None):
    """Seconds from the start to the first line; `look(pid)` runs at that line."""
    began = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env)
    line = child.stdout.readline()
    took = time.perf_counter() - began
    seen = look(child.pid) if look else None
    if not line:
        raise SystemExit(f"{command[0]} wrote no line")
    # Closing standard input ends the helper (its parent has gone); the next
    # start must not meet this one still running.
    child.stdin.close()
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.terminate()
        child.wait()
    child.stdout.close()
    return took, seen


def loader_figures(command, env, runs):
    """What the dynamic loader did before the program's own code ran: the
    libraries it started (LD_DEBUG=libs, before it transferred control), its
    relocations and the median of its start-up times in cycles
    (LD_DEBUG=statistics, RUNS starts)."""
    def debug(what):
        with tempfile.TemporaryDirectory() as folder:
            start(command, dict(env, LD_DEBUG=what, LD_DEBUG_OUTPUT=os.path.join(folder, "ld")))
            return "".join(open(os.path.join(folder, name)).read() for name in sorted(os.listdir(folder)))

    libs = debug("libs")
    before_main = libs.split("transferring control", 1)[0]
    started = set(re.findall(r"calling init: (\S+)", before_main))
    cycles = []
    relocations = None
    for _ in range(runs):
        text = debug("statistics")
        found = re.search(r"total startup time in dynamic loader:\s*([\d,]+)", text)
        if found:
            cycles.append(int(found.group(1).replace(",", "")))
        found = re.search(r"number of relocations:\s*(\d+)", text)
        relocations = int(found.group(1)) if found else relocations
    return sorted(started), relocations, statistics.median(cycles) if cycles else None


def option(args, name, default):
    if name not in args:
        return default
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def main():
    args = sys.argv[1:]
    bare = option(args, "--bare", None)
    runs = int(option(args, "--runs", 21))
    list_libraries = "--libraries" in args
    helpers = [os.path.abspath(a) for a in args if a != "--libraries"]
    if not helpers:
        raise SystemExit(__doc__)
    env = helper_environment()
    with tempfile.TemporaryDirectory() as folder:
        bare_command = [bare or build_bare(folder)]
        commands = [[helper, "--electron-helper"] for helper in helpers]
        # The first start makes the home folder and the installation's identity.
        for command in commands + [bare_command]:
            start(command, env)
        load = os.getloadavg()[0]
        times = [[] for _ in commands]
        cpu = [[] for _ in commands]
        bare_times = []
        for _ in range(runs):
            for command, taken, used in zip(commands, times, cpu):
                took, seconds = start(command, env, cpu_seconds)
                taken.append(took)
                used.append(seconds)
                bare_times.append(start(bare_command, env)[0])
        load_after = os.getloadavg()[0]
        bare_median = statistics.median(bare_times) * 1e3
        print(f"bare C++ program: median {bare_median:.2f} ms"
              f" (min {min(bare_times) * 1e3:.2f}, max {max(bare_times) * 1e3:.2f}), {len(bare_times)} starts")
        for helper, taken, used in zip(helpers, times, cpu):
            median = statistics.median(taken) * 1e3
            print(f"{helper}\n  to its first line: median {median:.2f} ms"
                  f" (min {min(taken) * 1e3:.2f}, max {max(taken) * 1e3:.2f}),"
                  f" {median / bare_median:.2f}x the bare program's;"
                  f" CPU of its threads by then: median {statistics.median(used) * 1e3:.2f} ms")
        print(f"{runs} starts of each, alternating with the bare program, load {load:.1f}-{load_after:.1f}")
        for helper, command in zip(helpers, commands):
            mapped = start(command, env, mapped_libraries)[1]
            started, relocations, cycles = loader_figures(command, env, 5)
            print(f"{helper}\n  {len(mapped)} shared libraries mapped at its first line; the loader started"
                  f" {len(started)} before main, {relocations} symbol relocations,"
                  f" median {cycles / 1e6:.2f} M cycles")
            if list_libraries:
                for library in mapped:
                    print(f"    {library}")
        started, relocations, cycles = loader_figures(bare_command, env, 5)
        print(f"bare C++ program\n  the loader started {len(started)} libraries before main,"
              f" {relocations} symbol relocations, median {cycles / 1e6:.2f} M cycles")


if __name__ == "__main__":
    main()
