#!/usr/bin/env python3
"""The user's roads through the whole helper: how a dictation starts, how
the user ends it (or cancels it), and what the dictation service does
meanwhile. Each road is one whole-process run of the demo
(run-demo.sh --variant road-NAME), judged by check-invariants.py.

    roads.py names                      the roads, one a line
    roads.py service NAME               the service's commands before the run
    roads.py unwritable NAME            the paths under the helper's home
                                        the run blocks before it starts
    roads.py scenario IN OUT NAME LOG SLOWDOWN
                                        the run's scenario: the simulated
                                        desktop IN with the road's timeline

Starts: "tap" (a trackpad double tap), "hold" (a mouse press held over the
field). Ends: "gesture" (the start's gesture again), "primary" (the control
bubble's primary action, by its hotkey, Space, typed on the keyboard: while
recording the primary button itself deletes the last word), "send" (the
bubble's Send, into a chat application's field, which shows it), "escape"
(the Escape hotkey typed on the keyboard), "close" (the close button once
words are there),
"discard" (the speech bubble's Discard on a kept recording), and the
cancels "cancel-cue" (Escape as the listening cue starts, again a second
later when the helper was not showing its bubble yet),
"cancel-recording" (Escape as soon as the helper shows it records),
"cancel-finishing" (Escape once the helper is finishing). Faults: "none",
"drop-1s" (the connection dropped 1 s in), "gone-3s" and "gone-10s" (the
service away from 1 s in for that long), "killed-finishing" (the service
stopped once the helper is finishing, its finish unanswered until then),
"refused" (streaming refused from
the start), "slow-greeting" (the hello 4.5 s late), "stall" (nothing read
or answered for 3 s from 1 s in), "cut-refused-unwritable" (the
connection dropped 1 s in and every later one refused, while the recovery
folder cannot be written: a file stands where it goes).
"""
import json
import sys

# start, end, fault: every value in at least two runs; every way to end
# meets a fault. Send and the primary action need words (a stream the
# service refuses from the start has none), so they meet other faults.
MATRIX = [
    ("tap", "gesture", "none"),
    ("hold", "gesture", "gone-3s"),
    ("tap", "gesture", "killed-finishing"),
    ("hold", "gesture", "refused"),
    ("tap", "primary", "drop-1s"),
    ("hold", "primary", "stall"),
    ("tap", "send", "stall"),
    ("hold", "send", "slow-greeting"),
    ("tap", "escape", "gone-3s"),
    ("hold", "escape", "drop-1s"),
    ("tap", "close", "slow-greeting"),
    ("hold", "close", "stall"),
    ("tap", "discard", "gone-10s"),
    ("hold", "discard", "killed-finishing"),
    ("tap", "cancel-cue", "none"),
    ("hold", "cancel-cue", "refused"),
    ("tap", "cancel-recording", "drop-1s"),
    ("hold", "cancel-recording", "gone-10s"),
    ("tap", "cancel-finishing", "gone-10s"),
    ("hold", "cancel-finishing", "killed-finishing"),
    ("tap", "gesture", "cut-refused-unwritable"),  # a fault of the home too: one run
]


def name(road):
    return "road-" + "-".join(road)


ROADS = {name(road): road for road in MATRIX}

# One second of the wire's audio: 24 kHz, 16-bit mono.
SECOND = 48000
SERVICE = {
    "none": [],
    "drop-1s": [f"drop-after {SECOND}"],
    "gone-3s": [f"drop-after {SECOND}", "outage-after-drop 3000"],
    "gone-10s": [f"drop-after {SECOND}", "outage-after-drop 10000"],
    "killed-finishing": ["ignore-finish"],
    "refused": ["refuse-streaming"],
    "slow-greeting": ["slow-ready 4500"],
    "stall": [f"stall-after {SECOND} 3000"],
    "cut-refused-unwritable": [f"drop-after {SECOND}", "refuse-after-drop"],
}

# Paths under the helper's home that a fault makes unwritable: a read-only
# file stands where the helper would make its folder (the helper runs as
# root in CI, where a read-only folder would not stop it).
UNWRITABLE = {
    "cut-refused-unwritable": ["Library/Caches/Rirerezudu/Recovery"],
}

READY = "DictationTargetPreparation] state=ready"
VETOED = "HybridTargetStability] vetoed"
NOT_TAKEN = ["TrackpadGesture] activation=rejected", "MouseHold] phase=rejected", "reason=button_not_down"]
RECORDING = "next=recording"
FINISHING = "previous=recording"
ACCEPTED = ["TrackpadGesture] activation=accepted", "MouseHold] phase=feedback_started"]
OFFERED = "SpeechBubbleRecovery] state=manual_recovery_available actionsVisible=true"
IDLE = "next=idle"
ESCAPE = {"keyCode": 53, "hardware": True}
SPACE = {"keyCode": 49, "hardware": True}
CUE = "ListeningCue] phase=started"


def scenario(world, road, log, slowdown):
    start, end, fault = road

    def wait(line, seconds, **more):
        spec = {"file": log, "line": line, "withinMs": seconds * 1000 * slowdown}
        spec.update(more)
        return spec

    def gesture(at):
        if start == "tap":
            return {"atMs": at, "trackpad": "doubleTap"}
        # Well past the helper's half second, so a busy helper still finds
        # the button down.
        return {"atMs": at, "mouse": "hold", "durationMs": 1500}

    timeline = []
    first = gesture(2000)
    first["waitFor"] = wait(READY, 10, withdrawnBy=[VETOED])
    timeline.append(first)
    # A gesture the helper gave up or did not take is made again once it
    # shows it is ready anew or says so, unless it records by then.
    after = 2000 + first.get("durationMs", 0)
    for n in range(1, 4):
        again = gesture(after + n)
        again["waitFor"] = wait([READY] + NOT_TAKEN, 10, withdrawnBy=[VETOED], unless=RECORDING, newOnly=True)
        timeline.append(again)
    last = after + 3
    if end == "cancel-cue":
        # As soon as the cue starts: it plays for the first 120 ms of the
        # start. The helper may not take a key before its bubble shows:
        # the user presses it again unless the helper is idle by then.
        timeline.append({"atMs": last + 1, "key": ESCAPE, "waitFor": wait(CUE, 10)})
        timeline.append({"atMs": last + 1001, "key": ESCAPE, "waitFor": wait(RECORDING, 10, unless=IDLE)})
        last += 1001
    elif end == "cancel-recording":
        timeline.append({"atMs": last + 1, "key": ESCAPE, "waitFor": wait(RECORDING, 10)})
        last += 1
    else:
        finish_at = 6500
        if end in ("gesture", "discard", "cancel-finishing"):
            finish = gesture(finish_at)
        elif end == "escape":
            finish = {"atMs": finish_at, "key": ESCAPE}
        elif end == "primary":
            finish = {"atMs": finish_at, "key": SPACE}
        else:
            finish = {"atMs": finish_at, "press": {"send": "send", "close": "discard"}[end]}
        finish["waitFor"] = wait(RECORDING, 10)
        timeline.append(finish)
        last = finish_at + finish.get("durationMs", 0)
        # A finish the helper came to too late (or did not take yet: Send
        # before the bubble shows it; a double tap it read too late to trust
        # its window on a busy machine) is made again while it still
        # records, four times at most, 1.5 s apart.
        for n in (1, 2, 3, 4):
            again = {key: value for key, value in finish.items() if key != "waitFor"}
            again["atMs"] = last + 1500 * n
            again["waitFor"] = wait(RECORDING, 10, unless=FINISHING)
            timeline.append(again)
        # While the helper finishes (1.5 s after the first try, between the
        # tries): the service dies, or the user presses Escape.
        if fault == "killed-finishing":
            timeline.append({"atMs": last + 1501, "append": {"file": "service.in", "line": "stop"},
                             "waitFor": wait(FINISHING, 15)})
        if end == "cancel-finishing":
            timeline.append({"atMs": last + 1502, "key": ESCAPE, "waitFor": wait(FINISHING, 15)})
        last += 3000
        if end == "discard":
            # The kept recording is offered for Retry: the user discards it
            # (nothing is pressed when the text went in after all, or the
            # helper went idle offering nothing).
            timeline.append({"atMs": last + 1, "press": "Discard",
                             "waitFor": wait([OFFERED, "reason=editor_transaction_complete",
                                              "previous=finishing next=idle"], 60)})
            last += 1
    # The helper at rest: idle again, or offering the kept recording; what
    # it left is read 4 s later (a paste confirmed late settles within 3 s
    # of the finish).
    timeline.append({"atMs": last + 2, "append": {"file": "rest.txt", "line": "at rest"},
                     "waitFor": wait([IDLE, OFFERED], 60, withdrawnBy=[RECORDING, "next=finishing"])})
    timeline.append({"atMs": last + 4002, "report": "report.json"})
    timeline.sort(key=lambda step: step["atMs"])
    if end == "send":
        # A chat application's field: the bubble offers Send there, and the
        # host empties the field once the message went.
        for app in world.get("applications", []):
            app.update({"bundleID": "com.tinyspeck.slackmacgap", "name": "Slack",
                        "bundlePath": "/Applications/Slack.app"})
            for window in app.get("windows", []):
                for element in window.get("elements", []):
                    if element.get("id") == "body":
                        element.setdefault("behaviour", {})["onReturn"] = "clear"
    world["timeline"] = timeline
    world["control"] = "control"
    world["outputVolume"] = {"volume": 0.6}
    world["journal"] = "journal.jsonl"
    return world


def main(argv):
    if len(argv) == 2 and argv[1] == "names":
        print("\n".join(ROADS))
        return 0
    if len(argv) == 3 and argv[1] == "service":
        if argv[2] not in ROADS:
            return 2
        print("\n".join(SERVICE[ROADS[argv[2]][2]]))
        return 0
    if len(argv) == 3 and argv[1] == "unwritable":
        if argv[2] not in ROADS:
            return 2
        print("\n".join(UNWRITABLE.get(ROADS[argv[2]][2], [])))
        return 0
    if len(argv) == 7 and argv[1] == "scenario":
        source, target, road, log, slowdown = argv[2], argv[3], argv[4], argv[5], int(argv[6])
        if road not in ROADS:
            return 2
        world = json.load(open(source, encoding="utf-8"))
        json.dump(scenario(world, ROADS[road], log, slowdown), open(target, "w", encoding="utf-8"), indent=1)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
