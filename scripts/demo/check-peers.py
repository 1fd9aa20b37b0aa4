#!/usr/bin/env python3
"""Checks what a demo run's world received: the account service was asked
about the run's signed-in account and still counts it signed in; the
evidence archive stored the dictation's evidence (from its start, with the
event history's file) and one copy of the audio it streamed; the collector
acknowledged every upload it got; and the page names each peer with its
counts.

    check-peers.py RUN

Exits 0 with one line saying what it saw; 1 with the reason.
"""
import json
import os
import re
import sys


def fail(reason):
    print(f"peers: FAILED: {reason}", file=sys.stderr)
    sys.exit(1)


def main():
    run = sys.argv[1]
    try:
        received = json.load(open(os.path.join(run, "received.json"), encoding="utf-8"))
        service = open(os.path.join(run, "service.out"), encoding="utf-8").read().splitlines()
        page = open(os.path.join(run, "index.html"), encoding="utf-8").read()
    except (OSError, ValueError) as error:
        fail(f"the run left no counts to read: {error}")
    account, collector = received["account"], received["collector"]
    if not account["routes"].get("GET v1/status"):
        fail("the helper never asked the account service about its session")
    if not account["signedIn"]:
        fail("the run's account is no longer signed in at the account service")
    stored = [line for line in service if line.startswith("archive checkpoint ") and line.endswith(" status=200")]
    if not any(" after=0 " in line and " first=start " in line for line in stored):
        fail(f"the archive stored no evidence from the dictation's start ({len(stored)} checkpoints stored)")
    history = sum(int(m.group(1)) for line in stored for m in [re.search(r" history=(\d+) ", line)] if m)
    if history == 0:
        fail("no stored checkpoint carried the event history's file")
    # The copy of the dictation's streamed audio: one WAV (a 44-byte header
    # and the PCM), as many bytes as the finished request streamed.
    audio = [int(m.group(1)) for line in service
             for m in [re.fullmatch(r"archive audio bytes=(\d+) status=200", line)] if m]
    # (A connection prepared for the next dictation ends with no audio.)
    streamed = [int(m.group(1)) for line in service
                for m in [re.match(r"audio \S+ sample \S+: (\d+) bytes, .*, (complete|long|short), ", line)]
                if m and int(m.group(1)) > 0]
    if len(audio) != 1:
        fail(f"the archive stored {len(audio)} copies of the dictation's audio, not one")
    if not streamed or audio[0] - 44 != streamed[-1]:
        fail(f"the archive's copy holds {audio[0] - 44} bytes of audio, the service heard "
             f"{streamed[-1] if streamed else 'none'}")
    if collector["acceptedBatches"] != collector["uploads"]:
        fail(f"the collector acknowledged {collector['acceptedBatches']} of {collector['uploads']} uploads")
    for peer in ("account service:", "event-history collector:", "evidence archive:", "analytics peer:"):
        if f"<li>{peer}" not in page:
            fail(f"the page does not name the {peer[:-1]}")
    print(f"peers: the account checked {account['routes']['GET v1/status']} time(s), the archive stored "
          f"{len(stored)} checkpoint(s) with {history} history records and the {streamed[-1]}-byte audio, "
          f"the collector acknowledged "
          f"{collector['acceptedBatches']} upload(s), and the page names all four")


if __name__ == "__main__":
    main()
