#!/usr/bin/env python3
"""Checks a demo run's gesture hint: the capsule "Double tap with one finger"
appeared beside the prepared field the first time the pointer rested there,
its text growing from frame to frame (the demo's double tap may end it before
the last character), and the helper did not show it again for that
application afterwards (the log says why).

    check-hint.py RUN [FIELD-ID]

Exits 0 with one line saying what it saw; 1 with the reason.
"""
import json
import os
import sys

from demo_scenario import field_frame, overlaps

HINT = "Double tap with one finger"
MESSAGE = "message=dictation_one_finger_double_tap"
# The capsule stands beside the pointer, which rests on the field; it may
# sit just outside the field's edge.
REACH = 120


def fail(reason):
    print(f"hint: FAILED: {reason}", file=sys.stderr)
    sys.exit(1)


def main():
    run = sys.argv[1]
    field_id = sys.argv[2] if len(sys.argv) > 2 else "body"
    log_path = os.path.join(run, "home", "Library", "Logs", "DezodUdividozor", "DezodUdividozor.jsonl")
    try:
        log = [json.loads(line).get("message", "") for line in open(log_path, encoding="utf-8") if line.strip()]
    except OSError as error:
        fail(f"no helper log: {error}")
    capsule = [m for m in log if m.startswith("[CursorMessageCapsule] ") and "state=" in m]
    # With the event history on, the log keeps each record in the history's
    # form: the state and the writer, not the message, eligibility or reason.
    # The frames below then say which message it was.
    history_form = bool(capsule) and not any("message=" in m for m in capsule)
    hint = capsule if history_form else [m for m in capsule if MESSAGE in m]
    shown = [i for i, m in enumerate(hint) if "state=shown " in m]
    if len(shown) != 1:
        fail(f"the hint was shown {len(shown)} times, not once")
    if not history_form and "eligibility=first_presentation" not in hint[shown[0]]:
        fail(f"the hint was shown for another reason: {hint[shown[0]]}")
    held_back = "state=suppressed" if history_form else "reason=already_shown_for_application"
    refused = [m for m in hint[shown[0] + 1:] if held_back in m]
    if not refused:
        fail("the log never says the hint was held back for the application it was shown in")

    field = field_frame(run, field_id)
    if field is None:
        fail(f"the scenario has no field \"{field_id}\"")

    frames_path = os.path.join(run, "frames", "frames.jsonl")
    try:
        frames = [json.loads(line) for line in open(frames_path, encoding="utf-8") if line.strip()]
    except OSError as error:
        fail(f"no frame records: {error}")
    drawn = []
    for frame in frames:
        for panel in frame["panels"]:
            if panel["identifier"] != "cursorMessageCapsule" or panel.get("alpha", 1) <= 0:
                continue
            text = " ".join(" ".join(panel["texts"]).split())
            if not text:
                continue
            if not HINT.startswith(text):
                fail(f"the capsule in {frame['frame']} says \"{text}\"")
            if not overlaps(panel["frame"], field, REACH):
                fail(f"the capsule in {frame['frame']} is at {panel['frame']}, away from the field at {field}")
            drawn.append((frame["frame"], text))
    if len(drawn) < 2:
        fail(f"the capsule's text shows in {len(drawn)} frame(s), not growing over several")
    lengths = [len(text) for _, text in drawn]
    if lengths != sorted(lengths) or lengths[0] == lengths[-1]:
        fail(f"the capsule's text does not grow: {[text for _, text in drawn]}")
    print(f"hint: shown once, growing to \"{drawn[-1][1]}\" over {len(drawn)} frames beside the field, "
          f"then held back {len(refused)} time(s) for the same application")


if __name__ == "__main__":
    main()
