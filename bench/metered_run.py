#!/usr/bin/env python3
"""Runs one program as a whole process and writes what it cost.

Starts COMMAND (under strace when --trace is given, counting only the calls
that force data to disk, the file each one named beside it and each stamped
with the time since the epoch), passes a
termination or interrupt request on to the program itself rather than to
strace, and when the program ends writes OUT as JSON: its exit status and,
untraced, its user and system CPU time and its context switches from wait4. Exits as the program did,
so a caller that judges the status sees no difference.

usage: metered_run.py OUT.json [--trace TRACE] -- COMMAND [ARG ...]
"""
import json
import os
import signal
import subprocess
import sys
import time

# Every call that waits for data to reach the disk.
SYNC_CALLS = "fsync,fdatasync,sync_file_range,syncfs,sync,msync"


def traced_child(tracer_pid):
    """The program strace started (its one child), once it runs the program:
    a signal sent to the child before its exec is lost."""
    for _ in range(1000):
        try:
            with open(f"/proc/{tracer_pid}/task/{tracer_pid}/children") as f:
                children = f.read().split()
            if children:
                with open(f"/proc/{children[0]}/comm") as f:
                    if f.read().strip() != "strace":
                        return int(children[0])
        except FileNotFoundError:
            return None
        time.sleep(0.01)
    return None


def main():
    args = sys.argv[1:]
    if len(args) < 3 or "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    out = options[0]
    trace = options[options.index("--trace") + 1] if "--trace" in options else None
    if trace:
        command = ["strace", "-f", "-qq", "-y", "-ttt", "--seccomp-bpf", "-e", f"trace={SYNC_CALLS}", "-o", trace,
                   "--"] + command
    child = subprocess.Popen(command)
    target = traced_child(child.pid) if trace else child.pid

    def forward(signum, _frame):
        try:
            os.kill(target or child.pid, signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    started = time.monotonic()
    while True:
        try:
            _, status, usage = os.wait4(child.pid, 0)
            break
        except InterruptedError:
            continue
    code = os.waitstatus_to_exitcode(status)
    report = {"status": code, "wallSeconds": round(time.monotonic() - started, 3)}
    if not trace:
        # Context switches beside the CPU: on a virtual machine each wake-up
        # from sleep costs far more than the work of a short task.
        report.update(userSeconds=usage.ru_utime, systemSeconds=usage.ru_stime, maxResidentKiB=usage.ru_maxrss,
                      voluntarySwitches=usage.ru_nvcsw, involuntarySwitches=usage.ru_nivcsw)
    with open(out, "w") as f:
        json.dump(report, f)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
