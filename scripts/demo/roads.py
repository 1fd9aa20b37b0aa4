#!/usr/bin/env python3
"""The user's roads through the whole helper: how a dictation starts, how
the user ends it (or cancels it), and what the dictation service does
meanwhile. Each road is one whole-process run of the demo
(run-demo.sh --variant road-NAME), judged by check-invariants.py.

    roads.py names                      the roads, one a line
    roads.py service NAME               the service's commands before the run
    roads.py unwritable NAME            the paths under the helper's home
                                        the run blocks before it starts
    roads.py fills NAME                 the folder under the helper's home
                                        that fills partway through the run,
                                        and the bytes it takes until then
    roads.py scenario IN OUT NAME LOG SLOWDOWN
                                        the run's scenario: the simulated
                                        desktop IN with the road's timeline
    roads.py verify NAME RUN            whether the finished run did what
                                        the road's name says (the user's
                                        action at the cue answered as due
                                        where it landed, say), beside the
                                        invariants the checker judges

Starts: "tap" (a trackpad double tap), "hold" (a mouse press held over the
field). Ends: "gesture" (the start's gesture again), "primary" (the control
bubble's primary action, by its hotkey, Space, typed on the keyboard: while
recording the primary button itself deletes the last word), "send" (the
bubble's Send, into a chat application's field, which shows it), "escape"
(the Escape hotkey typed on the keyboard), "close" (the close button once
words are there),
"discard" (the speech bubble's Discard on a kept recording),
"retry" (the start's gesture again, the batch route failing with 503 until
the speech bubble offers the kept recording for Retry; then the route
answers again and the user presses Retry),
"cancel-recording" (Escape as soon as the helper shows it records),
"again-cue" (the start's gesture again as soon as the helper took the
first, while it starts: prepares the microphone and plays its listening
cue; the control bubble is not shown yet, so no key of it is the helper's
then. Not idle, the helper keeps the tap to its floating panels or refuses
the start, and says so; it records on, and the user ends it with the
gesture. The start lasts a few hundred milliseconds: a loaded machine can
deliver the tap only once the helper records, where a double tap on the
field is the finish; the check reads from the log where the tap landed,
holds the helper to the answer due there, and says which it was),
"again-finishing" (the start's gesture again while the helper
finishes: the control bubble offers nothing then but its busy primary
button; the helper answers the gesture the same way and finishes as it
would), "twice" (a dictation ended with the gesture, then a second one
in the same process once the helper is idle), "start-settling" (a second
dictation started as soon as the first one's paste is on its way, into an
editor that reads the pasteboard late: the helper says the paste is in
flight, the user starts again until it takes, and each text lands once).
Faults: "none",
"drop-1s" (the connection dropped 1 s in), "gone-3s" and "gone-10s" (the
service away from 1 s in for that long), "killed-finishing" (the service
stopped once the helper is finishing, its finish unanswered until then),
"unanswered-finish" (the service leaves the finish unanswered: at the
completion time-out the helper ends the dictation itself, every panel
gone, the audio deleted and the text kept in History only),
"refused" (streaming refused from
the start), "slow-greeting" (the hello 4.5 s late), "stall" (nothing read
or answered for 3 s from 1 s in), "cut-refused-unwritable" (the
connection dropped 1 s in and every later one refused, while the recovery
folder cannot be written: a file stands where it goes),
"fills-then-cut-refused" (the recovery folder fills once the recording
has begun: its first batch of audio finds the disk full; then the
connection drops 2 s in and every later one is refused: the recording goes
on from memory, told once, and its whole audio reaches the batch route
once), "fills-then-cut-refused-503" (the same, the batch route answering
503 throughout: the recording kept in memory is offered for Retry at rest),
"log-emptied" and "log-replaced" (between two dictations, once the
first one's history entry is stored, the recording log's database is
emptied, or replaced by another program's database: the helper says the
first one's entries were lost, or sets the other program's file aside,
whole, and says so; the second dictation's entry is stored in a file of the
helper's own).

    roads.py logchange NAME             what the run does to the recording
                                        log's database between the
                                        dictations, when the road says so
"""
import json
import os
import re
import sqlite3
import sys

# start, end, fault: every value in at least two runs; every way to end
# meets a fault. Send and the primary action need words (a stream the
# service refuses from the start has none), so they meet other faults. The
# gesture at the cue is a double tap: a held press is still held while its
# cue plays. The gesture while finishing meets a service that leaves the
# finish unanswered: otherwise the helper finishes within a double tap.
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
    ("tap", "again-cue", "none"),
    ("tap", "again-cue", "refused"),
    ("tap", "cancel-recording", "drop-1s"),
    ("hold", "cancel-recording", "gone-10s"),
    ("tap", "again-finishing", "killed-finishing"),
    ("hold", "again-finishing", "killed-finishing"),
    ("tap", "twice", "none"),
    ("hold", "twice", "drop-1s"),
    ("tap", "start-settling", "none"),
    ("hold", "start-settling", "stall"),
    ("tap", "gesture", "cut-refused-unwritable"),  # a fault of the home too: one run
    ("hold", "gesture", "fills-then-cut-refused"),
    # Retry needs a recording kept after the stream failed for good: one run.
    ("tap", "retry", "fills-then-cut-refused"),
    # Kept in memory and offered for Retry at rest, the route refusing it.
    ("tap", "gesture", "fills-then-cut-refused-503"),
    # Ten seconds of waiting for the helper's own end: one run.
    ("tap", "primary", "unanswered-finish"),
    # The recording log's file changed under the helper between two
    # dictations: one run each.
    ("tap", "twice", "log-emptied"),
    ("hold", "twice", "log-replaced"),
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
    "unanswered-finish": ["ignore-finish"],
    "refused": ["refuse-streaming"],
    "slow-greeting": ["slow-ready 4500"],
    "stall": [f"stall-after {SECOND} 3000"],
    "cut-refused-unwritable": [f"drop-after {SECOND}", "refuse-after-drop"],
    # Cut once the folder has filled (its first batch, about 1.4 s in).
    "fills-then-cut-refused": [f"drop-after {2 * SECOND}", "refuse-after-drop"],
    "fills-then-cut-refused-503": [f"drop-after {2 * SECOND}", "refuse-after-drop", "batch-fail 503"],
    "log-emptied": [],
    "log-replaced": [],
}

# What the run does to the recording log's database between the two
# dictations (run-demo.sh makes the change when the timeline asks for it):
# truncates it to nothing, or puts another program's database in its place.
LOG_CHANGES = {
    "log-emptied": "empty",
    "log-replaced": "foreign",
}
# The first dictation's history entry stored: the change comes after it.
HISTORY_SAVED = "[TranscriptHistory] action=persisted outcome=history_saved"
LOG_RESET = "[TranscriptHistory] action=reset source=history reason=empty"
LOG_ASIDE = "[TranscriptHistory] action=quarantined source=history"

# Paths under the helper's home that a fault makes unwritable: a read-only
# file stands where the helper would make its folder (the helper runs as
# root in CI, where a read-only folder would not stop it).
UNWRITABLE = {
    "cut-refused-unwritable": ["Library/Caches/Rirerezudu/Recovery"],
}

# Folders under the helper's home that fill partway through the run (the
# run loads scripts/demo/fill-folder.cpp into the helper), with the bytes
# they take until then: the recording file's header and first chunk, not
# its first batch of audio (64 KiB).
FILLS = {
    "fills-then-cut-refused": ("Library/Caches/Rirerezudu/Recovery", 16384),
    "fills-then-cut-refused-503": ("Library/Caches/Rirerezudu/Recovery", 16384),
}
FULL = "[DictationBackupRecovery] phase=storage_unavailable"
MEMORY = re.compile(r"^\[DictationBackupRecovery\] session=\d+ phase=memory_fallback reason=storage_unavailable "
                    r"streamBytes=(\d+)")

READY = "DictationTargetPreparation] state=ready"
VETOED = "HybridTargetStability] vetoed"
NOT_TAKEN = ["TrackpadGesture] activation=rejected", "MouseHold] phase=rejected", "reason=button_not_down",
             "TrackpadGesture] tap=rejected"]
RECORDING = "next=recording"
# The helper's end of a finish left unanswered.
TIMED_OUT = re.compile(r"^\[CompletionTimeout\] action=(?:done|send) result=hard_failure\b")
FINISHING = "previous=recording"
ACCEPTED = ["TrackpadGesture] activation=accepted", "MouseHold] phase=feedback_started"]
OFFERED = "SpeechBubbleRecovery] state=manual_recovery_available actionsVisible=true"
IDLE = "next=idle"
ESCAPE = {"keyCode": 53, "hardware": True}
SPACE = {"keyCode": 49, "hardware": True}
CUE = "ListeningCue] phase=started"
# The first dictation's paste on its way, and its end.
PASTED = "method=Command-V"
SETTLED = "reason=editor_transaction_complete"
# A start not taken for any reason but the helper's being busy.
BUSY_ELSE = [line for line in NOT_TAKEN if line != "TrackpadGesture] activation=rejected"] + [
    "TrackpadGesture] activation=rejected reason=" + reason for reason in
    ("stale_or_switched_window_context", "no_eligible_dictation_target", "editable_context_changed",
     "recognition_context_or_finger_count")]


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
    # A later dictation's retries leave themselves out on its own lines, not
    # on the same lines an earlier dictation wrote and then took back.
    LATER = {RECORDING: ["next=finishing", IDLE], FINISHING: [RECORDING]}

    def begin(at, first=None, settling=False, later=False, not_taken=NOT_TAKEN):
        """The start's gesture once the helper is ready at the field (or
        the `first` try given); made again (three times at most) when the
        helper gives the field up, says it did not take it, or is ready
        anew, unless it records by then; a start made while the last paste
        settles (`settling`), first again once that paste has settled.
        Answers when the tries end."""
        if first is None:
            first = gesture(at)
            first["waitFor"] = wait(READY, 10, withdrawnBy=[VETOED])
        timeline.append(first)
        after = at + first.get("durationMs", 0)
        for n in range(1, 4):
            again = gesture(after + n)
            again["waitFor"] = wait([READY] + not_taken, 10, withdrawnBy=[VETOED], unless=RECORDING, newOnly=True)
            if settling and n == 1:
                again["waitFor"] = wait(SETTLED, 30, unless=RECORDING)
            if later:
                again["waitFor"]["unlessWithdrawnBy"] = LATER[RECORDING]
            timeline.append(again)
        return after + 3

    def finish(at, later=False, again=True):
        """The end the road names, made once the helper records; made again
        while it still records (a finish it came to too late, or did not
        take yet: Send before the bubble shows it; a double tap it read too
        late to trust its window on a busy machine), four times at most,
        1.5 s apart (unless `again` is false: the caller makes it again).
        Answers when the first try ends."""
        if end in ("gesture", "discard", "retry", "again-cue", "again-finishing", "twice", "start-settling"):
            made = gesture(at)
        elif end == "escape":
            made = {"atMs": at, "key": ESCAPE}
        elif end == "primary":
            made = {"atMs": at, "key": SPACE}
        else:
            made = {"atMs": at, "press": {"send": "send", "close": "discard"}[end]}
        # A later dictation's: once it records, not the first one.
        recording = {"withdrawnBy": LATER[RECORDING]} if later else {}
        made["waitFor"] = wait(RECORDING, 10, **recording)
        if end == "again-cue":
            # The gesture at the cue read only once the helper recorded
            # was its finish already.
            made["waitFor"]["unless"] = FINISHING
        timeline.append(made)
        last = at + made.get("durationMs", 0)
        for n in (1, 2, 3, 4) if again else ():
            again = {key: value for key, value in made.items() if key != "waitFor"}
            again["atMs"] = last + 1500 * n
            again["waitFor"] = wait(RECORDING, 10, unless=FINISHING, **recording)
            if later:
                again["waitFor"]["unlessWithdrawnBy"] = LATER[FINISHING]
            timeline.append(again)
        return last

    if end == "again-cue":
        # Each gesture made on the helper's answer to the one before: the
        # start taken, it is the gesture at the cue (the cue plays while the
        # helper prepares the microphone; the helper, not idle, says so and
        # records on, and the user ends it with the gesture); the start not
        # taken for any reason but being busy (a loaded machine), it is the
        # start made again. Once the helper records, those left are left out.
        first = gesture(2000)
        first["waitFor"] = wait(READY, 10, withdrawnBy=[VETOED])
        timeline.append(first)
        after = 2000 + first.get("durationMs", 0)
        for n in range(1, 5):
            made = gesture(after + n)
            if n == 1:
                made["waitFor"] = wait(ACCEPTED + BUSY_ELSE, 10, newOnly=True)
            else:
                made["waitFor"] = wait(ACCEPTED + BUSY_ELSE, 10, newOnly=True, unless=RECORDING)
            timeline.append(made)
    else:
        last = begin(2000)
    if end == "cancel-recording":
        timeline.append({"atMs": last + 1, "key": ESCAPE, "waitFor": wait(RECORDING, 10)})
        last += 1
    else:
        last = finish(6500, again=end != "start-settling")
        # While the helper finishes (1.5 s after the first try, between the
        # tries): the service dies, or the user makes the gesture again.
        if fault == "killed-finishing":
            timeline.append({"atMs": last + 1501, "append": {"file": "service.in", "line": "stop"},
                             "waitFor": wait(FINISHING, 15)})
        if end == "again-finishing":
            made = gesture(last + 1502)
            made["waitFor"] = wait(FINISHING, 15, unless=IDLE)
            timeline.append(made)
        if end == "twice":
            # Once the first one is done (its last try left out) and the
            # helper idle: the second one, ended the same way.
            at = last + 6001
            if fault in LOG_CHANGES:
                # Once the first one's history entry is stored, the run
                # changes the recording log's file (asked through one file,
                # answered through another), then the user goes on.
                timeline.append({"atMs": at, "append": {"file": "log-change.in", "line": LOG_CHANGES[fault]},
                                 "waitFor": wait(HISTORY_SAVED, 60)})
                timeline.append({"atMs": at + 1, "append": {"file": "log-change.seen", "line": "changed"},
                                 "waitFor": {"file": "log-change.out", "line": "changed",
                                             "withinMs": 20000 * slowdown}})
                at += 2
            made = gesture(at)
            made["waitFor"] = wait(IDLE, 60, withdrawnBy=[RECORDING, "next=finishing"])
            last = finish(begin(at, made, later=True) + 4500, later=True)
        if end == "start-settling":
            # The finish made again and the second start are the same
            # gesture, made again and again after the first try: while the
            # helper still records it is the finish again; once it
            # finishes, it waits for the first one's paste on its way (the
            # editor reads the pasteboard late) and is the start the helper
            # answers it is busy with. None waits on a paste that never
            # comes (a finish not taken yet), which would hold back every
            # later step. Once the paste has settled the rest are left out:
            # they would land in the second dictation; the start is made
            # again then.
            # A double tap lasts a few hundred milliseconds from its time; a
            # held press has ended by `last`, and each lasts 1.5 s.
            first, apart = (1000, 1000) if start == "tap" else (1, 1500)
            tries = []
            for n in (1, 2, 3, 4):
                made = gesture(last + first + apart * (n - 1))
                made["waitFor"] = wait([RECORDING, PASTED], 60, withdrawnBy=[FINISHING, SETTLED], unless=SETTLED)
                tries.append(made)
            timeline.extend(tries[:-1])
            last = finish(begin(tries[-1]["atMs"], tries[-1], settling=True, later=True) + 4500, later=True)
        # Past the finish's last try: the timeline takes its steps in turn,
        # so a step that waits for the helper's rest before a try holds the
        # try back, and a helper that took none of the earlier tries (each
        # read too late to trust on a loaded machine) would never finish.
        last += 6000
        if end == "discard":
            # The kept recording is offered for Retry: the user discards it
            # (nothing is pressed when the text went in after all, or the
            # helper went idle offering nothing).
            timeline.append({"atMs": last + 1, "press": "Discard",
                             "waitFor": wait([OFFERED, "reason=editor_transaction_complete",
                                              "previous=finishing next=idle"], 60)})
            last += 1
        if end == "retry":
            # Once the bubble offers the kept recording, the batch route
            # answers again (the service told so), and the user presses Retry.
            timeline.append({"atMs": last + 1, "append": {"file": "service.in", "line": "batch-fail 0"},
                             "waitFor": wait(OFFERED, 60)})
            timeline.append({"atMs": last + 2, "press": "Retry",
                             "waitFor": {"file": "service.out", "line": "batch-fail 0", "withinMs": 10000 * slowdown}})
            last += 2
    # The helper at rest: idle again, or offering the kept recording; what
    # it left is read 4 s later (a paste confirmed late settles within 3 s
    # of the finish). After Retry the offer is past: idle again after it.
    rest = [IDLE] if end == "retry" else [IDLE, OFFERED]
    timeline.append({"atMs": last + 2, "append": {"file": "rest.txt", "line": "at rest"},
                     "waitFor": wait(rest, 60, withdrawnBy=[RECORDING, "next=finishing", "next=recoveryAvailable"]
                                     if end == "retry" else [RECORDING, "next=finishing"])})
    timeline.append({"atMs": last + 4002, "report": "report.json"})
    timeline.sort(key=lambda step: step["atMs"])
    if end == "start-settling":
        # The editor reads the pasteboard 1.3 s late: the first paste is
        # still on its way when the user starts again.
        for app in world.get("applications", []):
            for window in app.get("windows", []):
                for element in window.get("elements", []):
                    if element.get("id") == "body":
                        element.setdefault("behaviour", {})["pasteReadDelayMs"] = 1300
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


# The helper's answer to a gesture it does not take: a tap kept by its
# floating panels (any tap while it is not idle), a start refused, a held
# press that finds the helper busy with a dictation or a paste.
ANSWERED = re.compile(r"TrackpadGesture\] (tap=first result=outside_popup_preserved|activation=rejected)"
                      r"|MouseHold\] phase=rejected|MouseHoldTarget\] phase=rejected")
STATE = re.compile(r"^\[DictationState\] previous=\w+ next=(\w+)")


# The helper's answer to a trackpad tap that could be the road's gesture at
# the cue: its first tap kept to the floating panels or the start refused (a
# tap while the helper is not idle), or a double tap recognised (a tap on
# the field being dictated into, once it records).
CUE_ANSWER = re.compile(r"TrackpadGesture\] (tap=first result=outside_popup_preserved|activation=rejected"
                        r"|gesture=oneFingerDoubleTap result=recognized)")
STARTED = "previous=idle next=requestingPermission"


def cue_gesture(lines):
    """Where the gesture made at the cue landed, read from the helper's log,
    and whether the helper answered it as it must there: ("started ...",
    None) when the helper, still starting, kept its first tap to the floating
    panels (or refused it as a start) and went on to record until a later
    gesture ended the dictation; ("recorded ...", None) when the tap was read
    only after recording had begun (a loaded machine can hold the simulated
    user's tap past the starting phase, a few hundred milliseconds) and the
    double tap on the field ended the dictation; (None, what went
    otherwise) for anything else. The simulated user taps as soon as the
    helper took the start, so the first answer after the start is the one
    to that tap."""
    state, started, landed, ended = "idle", False, None, False
    for line in lines:
        m = STATE.match(line)
        if m:
            if STARTED in line and not started:
                started, state = True, "requestingPermission"
                continue
            if not started:
                state = m.group(1)
                continue
            following = m.group(1)
            if landed is None:
                if (state, following) != ("requestingPermission", "recording"):
                    return None, f"the helper went {state} -> {following} before it answered the gesture at the cue"
            if landed == "started":
                if state == "requestingPermission" and following != "recording":
                    return None, f"the helper, answered while starting, went {following} instead of recording"
                if state == "recording" and following != "finishing":
                    return None, f"the dictation went {following} from recording, not finishing by the gesture"
                if state == "recording":
                    if not ended:
                        return None, "the recording ended without a gesture recognised to end it"
                    return "started (kept to its panels; the user ended the recording with the gesture)", None
            elif landed == "recorded":
                if following != "finishing":
                    return None, f"the gesture read while recording did not end it (it went {following})"
                return "recorded (the tap came after recording began: taken as the finish)", None
            state = following
            continue
        if not started:
            continue
        answer = CUE_ANSWER.search(line)
        if not answer:
            continue
        recognized = answer.group(1).startswith("gesture=")
        if landed is None:
            if state == "requestingPermission" and not recognized:
                landed, ended = "started", False
            elif state == "recording" and recognized:
                landed = "recorded"
            else:
                return None, f"the gesture at the cue was answered with {answer.group(1)!r} while {state}"
        elif landed == "started" and state == "recording" and recognized:
            ended = True
    if not started:
        return None, "no dictation started"
    return None, "the dictation did not end after the gesture at the cue"


def filled(lines, service, retried, refused=False):
    """A road whose recovery folder fills: it filled while the helper
    recorded, the recording went on from memory, told once, and the
    service, its stream cut, received the whole recording once through the
    batch route (more than the file had taken, and more than the stream
    carried before the cut); when the user `retried`, the route refused it
    once and the Retry sent the same recording again; when the route
    `refused` it throughout, each try was the same whole recording, refused.
    None, or what went otherwise."""
    recording = next((i for i, l in enumerate(lines) if STATE.match(l) and RECORDING in l), None)
    finishing = next((i for i, l in enumerate(lines)
                      if recording is not None and i > recording and STATE.match(l) and FINISHING in l), len(lines))
    full = [i for i, l in enumerate(lines) if l.startswith(FULL)]
    if recording is None or not any(recording < i < finishing for i in full):
        return "the recovery folder did not fill while the helper recorded"
    memory = [m for l in lines for m in [MEMORY.match(l)] if m]
    if len(memory) != 1:
        return f"the recording going on from memory was told {len(memory)} times, not once"
    cut = [int(m.group(1)) for l in service for m in [re.search(r": dropped after (\d+) bytes,", l)] if m]
    if not cut:
        return "the service never cut the stream"
    batches = [l for l in service if l.startswith("batch ")]
    held = max(int(memory[0].group(1)), cut[0])
    if refused:
        tried = re.compile(r"^batch (\d+) bytes .*: same audio answered 503$")
        sizes = {int(m.group(1)) for l in batches for m in [tried.match(l)] if m}
        if not batches or len(sizes) != 1 or len([l for l in batches if l.endswith(" answered 503")]) != len(batches):
            return f"the recording reached the refusing batch route as {batches or 'nothing'}, not whole each time"
        if sizes.pop() <= held:
            return f"the batch route was offered no more than the file took and the stream carried ({held})"
        return None
    refused = [l for l in batches if l.endswith(": same audio answered 503")]
    if retried and (len(batches) != 2 or batches[0] not in refused):
        return f"the recording reached the batch route as {batches or 'nothing'}, not refused once, then retried"
    landed = batches[1:] if retried else batches
    sizes = [int(m.group(1)) for l in landed for m in [re.match(r"^batch (\d+) bytes .*: same audio$", l)] if m]
    if len(landed) != 1 or len(sizes) != 1:
        return f"the recording reached the batch route as {batches or 'nothing'}, not once whole"
    if retried and not batches[0].startswith(f"batch {sizes[0]} bytes "):
        return f"the Retry sent other audio than the recording refused: {batches}"
    if sizes[0] <= held:
        return (f"the batch route received {sizes[0]} bytes, no more than the file took and the stream "
                f"carried before the cut ({held}): the rest of the recording was lost")
    return None


def log_changed(lines, fault, run):
    """A road whose recording log's file changed between the dictations:
    the change was told once, after the first history entry was stored and
    before the second one; the second was stored; no entry was refused; an
    emptied file was told as lost, another program's file set aside whole
    beside a file of the helper's own. None, or what went otherwise."""
    saved = [i for i, l in enumerate(lines) if l.startswith(HISTORY_SAVED)]
    told_line = LOG_RESET if LOG_CHANGES[fault] == "empty" else LOG_ASIDE
    told = [i for i, l in enumerate(lines) if l.startswith(told_line)]
    what = "emptied" if LOG_CHANGES[fault] == "empty" else "replaced"
    if len(told) != 1:
        return f"the recording log's file {what} between the dictations was told {len(told)} times, not once"
    other = LOG_ASIDE if told_line == LOG_RESET else LOG_RESET
    if any(l.startswith(other) for l in lines):
        return f"the recording log's file {what} was told as {other!r}"
    if not any(i < told[0] for i in saved) or not any(i > told[0] for i in saved):
        return (f"the {what} file was not told between the first dictation's history entry and the "
                f"second's ({len(saved)} stored)")
    refused = [l for l in lines if l.startswith("[TranscriptHistory] action=write_failed")]
    if refused:
        return f"a history entry was refused: {refused[0][:160]}"
    folder = os.path.join(run, "home", "Library", "Application Support", "Rirerezudu", "LocalRecordings", "Current")

    def tables(path):
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return sorted(r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'"))
        finally:
            db.close()
    own = ["cutoffs", "events", "health", "transcript_history"]
    live = os.path.join(folder, "recordings.sqlite3")
    if not os.path.exists(live) or tables(live) != own:
        return "the recording log's file in use does not hold the helper's tables alone"
    aside = sorted(n for n in os.listdir(folder) if n.startswith("recordings.sqlite3.damaged-"))
    if LOG_CHANGES[fault] == "empty":
        if aside:
            return f"the emptied file was set aside ({aside})"
    elif len(aside) != 1 or tables(os.path.join(folder, aside[0])) != ["notes"]:
        return f"the other program's database does not stand aside whole ({aside})"
    return None


def verify(road, run):
    """What the road's name promises, read from the run's log: the gesture
    at the cue answered while the helper was starting (preparing the
    microphone and playing its cue), the one while finishing answered while
    it finished, two dictations where it says so, the second start made
    while the first one's paste was on its way, the recovery folder filled
    while it recorded and the whole recording uploaded all the same, the
    user's Retry taken. None, or what went otherwise."""
    start, end, fault = road
    log = os.path.join(run, "home", "Library", "Logs", "DezodUdividozor", "DezodUdividozor.jsonl")
    folder, live = os.path.split(log)
    names = sorted((int(m.group(1)), name) for name in os.listdir(folder)
                   for m in [re.fullmatch(re.escape(live) + r"\.(\d+)", name)] if m)
    lines = []
    for path in [os.path.join(folder, name) for _, name in reversed(names)] + [log]:
        with open(path, encoding="utf-8") as f:
            lines += [json.loads(line).get("message", "") for line in f if line.strip()]
    # Each answer with the helper's state as it gave it.
    answers, state = [], "idle"
    for line in lines:
        m = STATE.match(line)
        if m:
            state = m.group(1)
        elif ANSWERED.search(line):
            answers.append(state)
    began = [l for l in lines if re.match(r"^\[DiagnosticWorkflow\] id=\S+ action=began\b", l)]
    if end == "again-cue":
        landed, broken = cue_gesture(lines)
        if broken:
            return broken
        print(f"road: the gesture at the cue landed while the helper {landed}")
    if end == "again-finishing" and "finishing" not in answers:
        return f"the gesture again was not answered while the helper finished (answers while {answers or 'none'})"
    if fault == "unanswered-finish" and not any(TIMED_OUT.match(l) for l in lines):
        return "the finish the service left unanswered did not end at the completion time-out"
    if fault in FILLS:
        path = os.path.join(run, "service.out")
        broken = filled(lines, open(path, encoding="utf-8").read().splitlines() if os.path.exists(path) else [],
                        end == "retry", "batch-fail 503" in SERVICE[fault])
        if broken:
            return broken
    if fault in LOG_CHANGES:
        broken = log_changed(lines, fault, run)
        if broken:
            return broken
    if end == "retry":
        journal = os.path.join(run, "journal.jsonl")
        presses = [e.get("fields", {}) for e in (json.loads(l) for l in open(journal, encoding="utf-8") if l.strip())
                   if e.get("kind") == "controlPressed"] if os.path.exists(journal) else []
        if not any(p.get("name") == "Retry" and p.get("ok") == "true" for p in presses):
            return f"the user's Retry was not taken ({presses or 'nothing was pressed'})"
    if end in ("twice", "start-settling") and len(began) != 2:
        return f"{len(began)} dictations began, not 2"
    if end == "start-settling":
        # The second start made between the first one's paste and its end.
        pasted = next((i for i, l in enumerate(lines) if PASTED in l), None)
        settled = next((i for i, l in enumerate(lines) if SETTLED in l), None)
        starts = [i for i, l in enumerate(lines)
                  if ANSWERED.search(l) or re.search(r"TrackpadGesture\] activation=|MouseHold\] phase=feedback_started", l)]
        if pasted is None or settled is None or not any(pasted < i < settled for i in starts):
            return "no start was made while the first one's paste was on its way"
    return None


def main(argv):
    if len(argv) == 2 and argv[1] == "names":
        print("\n".join(ROADS))
        return 0
    if len(argv) == 3 and argv[1] == "service":
        if argv[2] not in ROADS:
            return 2
        start, end, fault = ROADS[argv[2]]
        print("\n".join(SERVICE[fault] + (["batch-fail 503"] if end == "retry" else [])))
        return 0
    if len(argv) == 3 and argv[1] == "unwritable":
        if argv[2] not in ROADS:
            return 2
        print("\n".join(UNWRITABLE.get(ROADS[argv[2]][2], [])))
        return 0
    if len(argv) == 3 and argv[1] == "fills":
        if argv[2] not in ROADS:
            return 2
        fill = FILLS.get(ROADS[argv[2]][2])
        if fill:
            print(f"{fill[0]} {fill[1]}")
        return 0
    if len(argv) == 3 and argv[1] == "logchange":
        if argv[2] not in ROADS:
            return 2
        change = LOG_CHANGES.get(ROADS[argv[2]][2])
        if change:
            print(change)
        return 0
    if len(argv) == 7 and argv[1] == "scenario":
        source, target, road, log, slowdown = argv[2], argv[3], argv[4], argv[5], int(argv[6])
        if road not in ROADS:
            return 2
        world = json.load(open(source, encoding="utf-8"))
        json.dump(scenario(world, ROADS[road], log, slowdown), open(target, "w", encoding="utf-8"), indent=1)
        return 0
    if len(argv) == 4 and argv[1] == "verify":
        if argv[2] not in ROADS:
            return 2
        broken = verify(ROADS[argv[2]], argv[3])
        if broken:
            print(f"road: {argv[2]} did not do what its name says: {broken}", file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
