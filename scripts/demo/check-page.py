#!/usr/bin/env python3
"""Checks a demo run's page: every frame it shows exists as an image, and the
frames' records show the words the service sent, in the order it sent them,
in the speech bubble beside the dictated field.

    check-page.py RUN [FIELD-ID]

Exits 0 with one line saying what it saw; 1 with the reason.
"""
import json
import os
import re
import sys

from demo_scenario import field_frame, overlaps


def fail(reason):
    print(f"page: FAILED: {reason}", file=sys.stderr)
    sys.exit(1)


def normal(text):
    return " ".join(text.split())


def main():
    run = sys.argv[1]
    field_id = sys.argv[2] if len(sys.argv) > 2 else "body"
    page_path = os.path.join(run, "index.html")
    try:
        page = open(page_path, encoding="utf-8").read()
    except OSError as error:
        fail(f"no page: {error}")
    found = re.search(r'<script type="application/json" id="records">(.*?)</script>', page, re.S)
    if not found:
        fail("the page holds no frame records")
    records = json.loads(found.group(1).replace("<\\/", "</"))
    shown = re.findall(r'<img src="frames/([^"]+)"', page)
    if not shown:
        fail("the page shows no frame")
    if shown != [record["frame"] for record in records]:
        fail("the page's images are not its records' frames, in order")
    missing = [name for name in shown if not os.path.isfile(os.path.join(run, "frames", name))]
    if missing:
        fail(f"the page shows frames that do not exist: {missing[:3]}")
    times = [record["wallMs"] for record in records]
    if times != sorted(times):
        fail("the page's frames are not in time order")

    # What the service sent, release by release: the text the draft held
    # after each (finished segments, then the growing one).
    released = []
    finished = {}
    for line in open(os.path.join(run, "service.out"), encoding="utf-8"):
        words = re.match(r"^(words|completed) (\S+) segment (\d+): (.*)$", line.rstrip("\n"))
        if not words:
            continue
        kind, request, segment, text = words.groups()
        before = " ".join(t for (r, s), t in sorted(finished.items()) if r == request and s < int(segment))
        whole = normal(f"{before} {text}")
        if kind == "completed":
            finished[(request, int(segment))] = text
        if not released or released[-1] != whole:
            released.append(whole)
    if not released:
        fail("the service sent no words")

    field = field_frame(run, field_id)
    if field is None:
        fail(f"the scenario has no field \"{field_id}\"")

    # The bubble's words, frame by frame, as it changed.
    bubble = []
    for record in records:
        for panel in record["panels"]:
            if panel["identifier"] != "speechBubble" or panel.get("alpha", 1) <= 0:
                continue
            text = normal(" ".join(panel["texts"]))
            if not text:
                continue
            if not overlaps(panel["frame"], field):
                fail(f"the speech bubble in {record['frame']} is at {panel['frame']}, away from the field at {field}")
            if not bubble or bubble[-1][1] != text:
                bubble.append((record["frame"], text))
    if not bubble:
        fail("no frame's record shows words in the speech bubble")
    # Every text the bubble showed is one the service sent, each later than
    # the one before (frames are drawn at most every 100 ms, so some
    # releases fall between two frames), and it ends with all of them.
    at = -1
    for frame, text in bubble:
        later = [i for i in range(at + 1, len(released)) if released[i] == text]
        if not later:
            earlier = text in released[: at + 1]
            fail(f"the bubble in {frame} shows \"{text}\", " +
                 ("which the service had sent before the bubble's previous words" if earlier
                  else "which the service never sent"))
        at = later[0]
    if bubble[-1][1] != released[-1]:
        fail(f"the bubble last showed \"{bubble[-1][1]}\", not the service's last words \"{released[-1]}\"")
    print(f"page: {len(shown)} frames, all on disk; the speech bubble beside the field showed "
          f"{len(bubble)} of the service's {len(released)} releases in order, ending with \"{released[-1]}\"")


if __name__ == "__main__":
    main()
