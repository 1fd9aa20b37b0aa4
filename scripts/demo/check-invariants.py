#!/usr/bin/env python3
"""Reads a finished whole-process run and checks what must hold after any
road a user takes through the helper, failing on the first that does not.

    check-invariants.py RUN TRANSCRIPT [APPROVED]

RUN is the run's folder as the demo leaves it: "scenario.json" (the world
at the start and the user's timeline), "journal.jsonl" (the simulated
desktop's side effects), "report.json" (the field and the clipboard once
the helper was at rest), "frames/frames.jsonl" (what was on screen) and
"home" (the helper's home, its log under Library/Logs), and when there is
one "service.out" (the loopback service's record, its archive's answers
among it). TRANSCRIPT is what
the sample says. APPROVED is the source file holding the table of the
messages the helper may show (by default the tree's own).

The invariants, in the order they are checked (each failure names one):
  one-attempt-id      every dictation carries its own attempt id from the
                      gesture to the paste, the send and the last-dictation
                      record (a run may hold several dictations, their
                      lines interleaved where one starts while the last
                      one's paste settles; a step never carries the id of a
                      dictation not started yet); every workflow that began
                      has ended, none
                      refused (the dictation still offered for Retry at
                      rest waits for the user, and its workflow is ended
                      by the helper's exit)
  volume-restored     the output volume is back at its value before the
                      dictation once the helper is idle
  text-lands-once     each dictation's text lands once, or (the last one)
                      its recording is kept (on disk, or in memory where
                      the recovery folder could not take it) and offered
                      for Retry with an approved message (a dictation the user closed or
                      discarded lands nowhere; one whose finish the service
                      left unanswered ends at the completion time-out with
                      its text in History and nowhere else)
  no-recording-left   no recovery recording, journal or capture of a
                      finished or discarded dictation is left on disk (but
                      a finished diagnostic audio capture that could not
                      reach the archive yet, kept for a later upload (the
                      archive did not store it, the service's record shows
                      it away and the helper got no answer from it after
                      it last failed to reach it), one marked failed that
                      holds audio while the helper's log shows the disk
                      full (its upload, marked incomplete, waits for
                      space), one whose end the full disk kept from its
                      record (never uploaded, it goes when it expires), or
                      the lone record of one that ended before any audio,
                      or one marked failed before it kept any (a full disk,
                      a folder it could not write), its record with what
                      its chunk file holds: each named as pending)
  clipboard-restored  the user's clipboard is byte-equal to what it was,
                      unless the user copied meanwhile (then theirs)
  no-panel-at-rest    no panel of the helper is on screen at rest (but
                      the speech bubble offering a kept recording, and the
                      gesture hint beside the pointer)
  no-transcript-text  no transcript text in any file of the home when the
                      event history is off

Exits 0 when every invariant holds, 1 naming the first broken one ("check:
BROKEN <name>: <what>", then each other one as "check: also broken ..."), 2
when the run cannot be read.
"""
import json
import os
import re
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from demo_scenario import pasteboard_items  # noqa: E402


class Broken(Exception):
    def __init__(self, name, what):
        super().__init__(f"{name}: {what}")
        self.name = name
        self.what = what


class Unreadable(Exception):
    pass


def read_json_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError) as error:
        raise Unreadable(f"{path}: {error}")


def log_path(home):
    return os.path.join(home, "Library", "Logs", "DezodUdividozor", "DezodUdividozor.jsonl")


def read_log(home):
    """The log's messages in the order written: the rotated archives, oldest
    ("….jsonl.N") first, then the live file."""
    live = log_path(home)
    folder, name = os.path.split(live)
    archives = []
    if os.path.isdir(folder):
        for entry in os.listdir(folder):
            m = re.fullmatch(re.escape(name) + r"\.(\d+)", entry)
            if m:
                archives.append((int(m.group(1)), os.path.join(folder, entry)))
    records = []
    for _, path in sorted(archives, reverse=True):
        records += read_json_lines(path)
    if not os.path.exists(live):
        raise Unreadable(f"the helper wrote no log ({live})")
    records += read_json_lines(live)
    return records


def messages(records):
    return [r.get("message", "") for r in records]


# ---- one-attempt-id ---------------------------------------------------------

# Where a line carries the attempt id of the dictation it belongs to.
ATTEMPT_FIELDS = [
    (re.compile(r"^\[DictationLatency\] attempt=([0-9a-zA-Z-]+)"), "the start"),
    (re.compile(r"^\[Insert\] id=([0-9a-zA-Z-]+)"), "the paste"),
    (re.compile(r"^\[PasteOutcome\] id=([0-9a-zA-Z-]+)"), "the paste's outcome"),
    (re.compile(r"^\[Submit\] id=([0-9a-zA-Z-]+)"), "the send"),
    (re.compile(r"^\[LastDictationRecovery\] action=(?:remembered|cleared|insert_outcome)\b.*?\bid=([0-9a-zA-Z-]+)"),
     "the last-dictation record"),
]
WORKFLOW = re.compile(r"^\[DiagnosticWorkflow\] id=([0-9a-zA-Z-]+) action=([a-z_]+)")


def check_attempt_ids(lines):
    began, ended, closed_by_exit = [], set(), set()
    for line in lines:
        m = WORKFLOW.match(line)
        if not m:
            continue
        id_, action = m.groups()
        if action == "began":
            began.append(id_)
        elif action == "end_rejected":
            raise Broken("one-attempt-id", f"a workflow's end was refused: {line[:160]}")
        elif action in ("end", "ended"):
            # Closed by the helper's exit is not closed by its dictation.
            if "outcome=application_termination" in line:
                closed_by_exit.add(id_)
            else:
                ended.add(id_)
    # A recording kept for Retry waits for the user's Retry or Discard: its
    # workflow stays open while it is offered, and the exit closes it.
    states = [m.group(1) for l in lines for m in [re.match(r"^\[DictationState\] .*\bnext=(\w+)", l)] if m]
    waiting = began[-1] if began and states and states[-1] == "recoveryAvailable" else None
    for id_ in began:
        if id_ in ended:
            continue
        if id_ == waiting and id_ in closed_by_exit:
            continue
        raise Broken("one-attempt-id", f"the workflow {id_} began and did not end before the helper's exit")
    # Each dictation's steps carry its own id, once it started (its start's
    # line first): a later dictation may start while an earlier one's paste
    # still settles, so the lines of two dictations can interleave.
    known, started = set(began), set()
    for line in lines:
        for pattern, where in ATTEMPT_FIELDS:
            m = pattern.match(line)
            if not m:
                continue
            if m.group(1) not in known:
                raise Broken("one-attempt-id",
                             f"{where} carries the id {m.group(1)}, no dictation's that began "
                             f"({', '.join(began) or 'none began'}): {line[:160]}")
            if where == "the start":
                started.add(m.group(1))
            elif m.group(1) not in started:
                raise Broken("one-attempt-id",
                             f"{where} carries the id {m.group(1)} before that dictation started: {line[:160]}")


# ---- volume-restored ----------------------------------------------------------

def check_volume(scenario, journal):
    before = float(scenario.get("outputVolume", {}).get("volume", 0.5))
    sets = [e for e in journal if e.get("kind") == "outputVolume.set"]
    if not sets:
        return
    after = float(sets[-1]["fields"]["volume"])
    if abs(after - before) > 1e-3:
        raise Broken("volume-restored",
                     f"the output volume is {after:g} at rest, {before:g} before the dictation "
                     f"({len(sets)} changes)")


# ---- no-recording-left --------------------------------------------------------

SPOOL = re.compile(r"(^|.*/)DiagnosticAudioPending/[^/]+/")


def recordings_on_disk(home):
    """The files that hold a dictation's audio or its recovery state."""
    found = []
    for folder, _, files in os.walk(home):
        for name in files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, home)
            if name.endswith(".lock"):
                continue
            if name.endswith((".vtrec", ".journal", ".caf", ".wav", ".opus", ".pcm")) or \
                    re.search(r"(^|/)(Recovery|DiagnosticAudio[^/]*|AudioCapture[^/]*)/", relative):
                found.append(relative)
    return sorted(found)


def archive_stored_sizes(service):
    """The sizes of the audio uploads the loopback archive stored."""
    return {int(m.group(1)) for line in service or []
            for m in [re.match(r"^archive audio bytes=(\d+) status=200\b", line)] if m}


def service_record(run):
    """The loopback service's record, line by line (none without one)."""
    path = os.path.join(run, "service.out")
    if not os.path.exists(path):
        return None
    try:
        return open(path, encoding="utf-8", errors="replace").read().splitlines()
    except OSError as error:
        raise Unreadable(f"the service's record: {error}")


REACH_FAILED = re.compile(r"^(\[PrimarySpeechRecovery\] .*\bcategory=(transport|handshake)\b"
                          r"|\[BackupTransport\] .*\bphase=ended failure=url_)")
GOT_THROUGH = re.compile(r"^\[PrimarySpeechRecovery\] .*\bphase=continuity_restored\b")


def archive_unreachable(lines, service):
    """Whether the archive (the dictation service's host) was out of reach
    when the finished recording's copy was due, as the run shows it: the
    service's record shows it away (gone for a while, or stopped), and the
    helper's log shows it could not reach the service (a repair or a batch
    upload that could not connect) with no answer from it after the last
    such failure. Which way the recovery ended (a takeover, a Retry offer,
    a reconnection still running) does not matter; only an answer does.
    Without a service record the helper's log alone tells."""
    if service is not None and not any(line in ("outage", "stopped") for line in service):
        return False
    last_failure = None
    for i, line in enumerate(lines):
        if REACH_FAILED.match(line):
            last_failure = i
    if last_failure is None:
        # Away without the helper trying it: the service stopped as the
        # helper finished (its finish unanswered), nothing got through.
        return service is not None and "stopped" in service
    return not any(GOT_THROUGH.match(line) for line in lines[last_failure + 1:])


# The helper's words for a full disk: the recovery folder refused the
# recording, or the diagnostic log dropped records for want of space.
DISK_FULL = re.compile(r"^(\[DictationBackupRecovery\] (session=\d+ )?phase=(storage_unavailable\b|memory_fallback "
                       r"reason=storage_unavailable\b)|\[Logging\] action=dropped reason=storage_limit\b)")


def disk_full(lines):
    return any(DISK_FULL.match(line) for line in lines)


# A capture whose end a full disk kept from its record.
UNFINISHED = "unfinished"


def pending_captures(home, left, outcome, lines, service):
    """The finished diagnostic audio captures among the files left that
    wait for an upload the run could not make, as (file id, why), and the
    lone records of captures that ended before any audio, as (file id,
    None); the files of each are taken out of `left`. A capture that is not
    finished, not whole, or that the archive already stored is left in
    `left` (it breaks the invariant)."""
    stems = {}
    for relative in left:
        if SPOOL.match(relative):
            folder, name = os.path.split(relative)
            stem, _, kind = name.partition(".")
            stems.setdefault((folder, stem), set()).add(kind)
    if not stems:
        return []
    # Uploads pause while a recording is offered for Retry; otherwise the
    # archive must have been out of reach.
    why = ("the helper offers the recording, uploads wait" if outcome == "kept"
           else "the archive could not be reached" if archive_unreachable(lines, service) else None)
    stored = archive_stored_sizes(service)
    pending = []
    for (folder, stem), kinds in sorted(stems.items()):
        if kinds not in ({"json", "encrypted"}, {"json"}):
            continue
        try:
            sidecar = json.load(open(os.path.join(home, folder, stem + ".json"), encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if not isinstance(sidecar, dict) or sidecar.get("file") != stem:
            continue
        size = sidecar.get("bytes")
        if not isinstance(size, int) or size < 0:
            continue
        failed = sidecar.get("failed") is True
        if sidecar.get("complete") is not True and not failed:
            # Its end could not be recorded: the disk was full when the
            # capture finished, so its record still reads as unfinished
            # beside the audio it holds. Never uploaded; it goes when it
            # expires.
            if kinds == {"json", "encrypted"} and disk_full(lines):
                for kind in kinds:
                    left.remove(os.path.join(folder, f"{stem}.{kind}"))
                pending.append((stem, UNFINISHED))
            continue
        if size == 0 and (kinds == {"json"} or failed):
            # A capture that ended before its first chunk leaves its record
            # alone, and one marked failed before it kept any audio (its
            # chunk file may have been made, with nothing counted in it):
            # nothing to upload, removed when it expires.
            note = None
        elif size > 0 and kinds == {"json", "encrypted"} and why is not None and size + 44 not in stored:
            note = why
        elif size > 0 and kinds == {"json", "encrypted"} and failed and sidecar.get("complete") is True and \
                disk_full(lines) and size + 44 not in stored:
            # It lost audio to the full disk and is uploaded, marked
            # incomplete, once the disk takes the upload's WAV again.
            note = "the disk was full, its upload (marked incomplete) waits for space"
        else:
            continue
        for kind in kinds:
            left.remove(os.path.join(folder, f"{stem}.{kind}"))
        pending.append((stem, note))
    return pending


# ---- text-lands-once ----------------------------------------------------------

def approved_messages(source):
    try:
        text = open(source, encoding="utf-8").read()
    except OSError as error:
        raise Unreadable(f"the table of approved messages: {error}")
    table = re.search(r"table = \{(.*?)\n  \};", text, re.S)
    if not table:
        raise Unreadable(f"no table of approved messages in {source}")
    return set(re.findall(r'"((?:[^"\\]|\\.)*)"', table.group(1)))


def field_value(report):
    return report.get("elements", {}).get("body", "")


def old_value(scenario):
    for app in scenario.get("applications", []):
        for window in app.get("windows", []):
            for element in window.get("elements", []):
                if element.get("id") == "body":
                    return element.get("value", "")
    return ""


def words_of(text):
    return re.findall(r"[a-z0-9']+", text.lower())


def times_landed(field, old, transcript):
    """How many times the transcript's words were inserted after the old text."""
    if not field.startswith(old):
        return None
    inserted = words_of(field[len(old):])
    words = words_of(transcript)
    if not words:
        return 0
    count, i = 0, 0
    while i + len(words) <= len(inserted):
        if inserted[i:i + len(words)] == words:
            count += 1
            i += len(words)
        else:
            i += 1
    if count == 0 and inserted:
        return -1  # something else went in
    return count


def dictations(lines):
    """Each dictation of the run as (its id, its lines): from the line where
    its workflow began to the next one's; the lines before the first belong
    to the first. A run whose log names no dictation is one dictation."""
    starts = [i for i, line in enumerate(lines)
              for m in [WORKFLOW.match(line)] if m and m.group(2) == "began"]
    if not starts:
        return [(None, lines)]
    bounds = [0] + starts[1:] + [len(lines)]
    return [(WORKFLOW.match(lines[start]).group(1), lines[bounds[n]:bounds[n + 1]])
            for n, start in enumerate(starts)]


# The helper's own end of a finish left unanswered: it discards the
# dictation itself, keeping its text in History.
TIMED_OUT = re.compile(r"^\[CompletionTimeout\] action=\w+ result=hard_failure\b")


def closed_by_user(lines):
    return any((re.match(r"^\[GestureActivation\] recording_action=discard\b", l) and
                "reason=completion_timeout" not in l) or
               re.match(r"^\[TranscriptHistory\] action=close_requested\b", l) for l in lines)


def timed_out(lines):
    return any(TIMED_OUT.match(l) for l in lines)


def judge_history(lines):
    """A finish the service never answered: at the completion time-out the
    helper deletes the audio and keeps the text heard in History, without
    inserting it."""
    if not any(re.match(r"^\[TranscriptHistory\] action=recovery_discard_partial stored=true\b", l)
               for l in lines):
        raise Broken("text-lands-once", "the finish timed out and its text was not kept in History")
    return "history"


# The recording going on from memory: the recovery folder could not take
# its file (from the start, or once it filled), a way the helper keeps it.
IN_MEMORY = re.compile(r"^\[DictationBackupRecovery\] session=\d+ phase=(memory_fallback reason=storage_unavailable"
                       r"|capture_unavailable reason=\w+ fallback=memory)\b")


# The service's answer to a batch upload of the recording.
ANSWERED = re.compile(r"^\[BackupTransport\] .*\bphase=response status=\d+")


def judge_kept(lines, frames, home, approved, own):
    """The recording kept for Retry at rest: on disk, or in memory where the
    helper said its dictation (`own`, its lines) went on from memory,
    offered on screen, with an approved message fitting what happened."""
    kept = [p for p in recordings_on_disk(home) if p.endswith(".vtrec")]
    in_memory = any(IN_MEMORY.match(line) for line in own)
    offers = [p for f in frames for p in f.get("panels", [])
              if p.get("identifier") == "speechBubble" and "Retry" in p.get("texts", [])]
    if not (kept or in_memory) or not offers:
        raise Broken("text-lands-once",
                     "the text did not land and the dictation was neither closed nor kept for Retry "
                     f"(recordings kept: {len(kept)}{', in memory' if in_memory else ''}, "
                     f"frames offering Retry: {len(offers)})")
    # The offer tells of the last failure: one to reach the service, unless
    # the service answered after it (a batch route refusing the recording).
    failed_to_reach = [i for i, l in enumerate(lines)
                       if re.match(r"^\[PrimarySpeechRecovery\] .*\bcategory=(transport|handshake)\b", l)]
    answered = [i for i, l in enumerate(lines) if ANSWERED.match(l)]
    unreachable = bool(failed_to_reach) and (not answered or answered[-1] < failed_to_reach[-1])
    for offer in offers:
        # The message is drawn in lines beside the two buttons.
        said = " ".join(t for t in offer.get("texts", []) if t not in ("Retry", "Discard")).strip()
        if not said:
            raise Broken("text-lands-once", "the Retry offer names nothing that happened")
        if said not in approved:
            raise Broken("text-lands-once", f"the Retry offer says an unapproved message: {said!r}")
        # The retained audio's unverified words do not fit a service that
        # was never reached; the whole-recording recovery has one sentence
        # ("... the full recording ...") for every failure but a session's.
        if unreachable and said.startswith("Recovery could not verify the complete recording"):
            raise Broken("text-lands-once", f"the service could not be reached, and the Retry offer says {said!r}")
    return "kept"


def check_landing(lines, scenario, report, journal, frames, home, transcript, approved):
    """Each dictation's outcome, in order: its text landed once, the user
    closed it, or (the last one only) it is kept for Retry. The field holds
    the old text and then the transcript once for each dictation that
    landed, nothing else."""
    runs = dictations(lines)
    old = old_value(scenario)
    field = field_value(report)
    sends = [e for e in journal if e.get("kind") == "returnApplied"]
    if len(sends) > len(runs):
        raise Broken("text-lands-once", f"the text was sent {len(sends)} times")
    pastes = [e for e in journal if e.get("kind") == "pasteApplied" and e["fields"].get("characters", "0") != "0"]
    if len(runs) == 1 and sends and sends[0]["fields"].get("outcome") != "kept":
        # A chat field empties itself on the send: what went in is what
        # was pasted before it.
        if len(pastes) > 1:
            raise Broken("text-lands-once", f"the text was pasted {len(pastes)} times before the send")
        if not pastes:
            raise Broken("text-lands-once", "the helper sent a field it had pasted nothing into")
        return ["landed"]
    landed = times_landed(field, old, transcript)
    if landed is None:
        raise Broken("text-lands-once", f"the field lost its old text: it holds {field!r}")
    if landed == -1:
        raise Broken("text-lands-once", f"the field gained text that is not the dictation's: {field[len(old):]!r}")
    outcomes = ["closed" if closed_by_user(own) else judge_history(own) if timed_out(own) else None
                for _, own in runs]
    if len(runs) == 1 and landed == 1 and outcomes[0] != "history":
        return ["landed"]
    due = outcomes.count(None)
    if landed > due:
        whose = "" if len(runs) == 1 else f" for {due} dictation{'s' if due != 1 else ''} that delivered"
        raise Broken("text-lands-once", f"the text landed {landed} times{whose}: {field[len(old):]!r}")
    if landed < due - 1 or (landed == due - 1 and outcomes[-1] is not None):
        raise Broken("text-lands-once",
                     f"the text landed {landed} times for {due} dictations the user did not close: "
                     f"{field[len(old):]!r}")
    if landed == due - 1:
        # The last dictation did not deliver: it waits for the user's Retry.
        outcomes[-1] = judge_kept(lines, frames, home, approved, runs[-1][1])
    return [outcome or "landed" for outcome in outcomes]


# ---- no-panel-at-rest ---------------------------------------------------------

def check_panels(frames, outcome):
    if not frames:
        return
    shown = [p.get("identifier", "?") for p in frames[-1].get("panels", []) if p.get("alpha", 1) > 0]
    if outcome == "kept":
        # At rest, a kept recording is offered in the speech bubble.
        shown = [name for name in shown if name != "speechBubble"]
    # The gesture hint beside the pointer tells how to start the next one.
    shown = [name for name in shown if name != "cursorMessageCapsule"]
    if shown:
        raise Broken("no-panel-at-rest", f"the last frame still shows {', '.join(shown)}")


# ---- no-transcript-text -------------------------------------------------------

def letters(text):
    return re.findall(r"\w+", unicodedata.normalize("NFKC", text).casefold())


def check_no_transcript(home, transcript, run):
    words = letters(transcript)
    pairs = {f"{a} {b}" for a, b in zip(words, words[1:])} or set(words[:1])
    if not pairs:
        return
    for folder, _, files in os.walk(home):
        for name in files:
            path = os.path.join(folder, name)
            try:
                data = open(path, "rb").read()
            except OSError:
                continue
            text = data.decode("utf-8", "replace")
            # The run's own folders, named in a record, do not count.
            text = text.replace(run, " ")
            flat = " " + " ".join(letters(text)) + " "
            for pair in sorted(pairs):
                if f" {pair} " in flat:
                    raise Broken("no-transcript-text",
                                 f"{os.path.relpath(path, home)} holds transcript text (\"{pair}\")")


# ---- the run ------------------------------------------------------------------

def check(run, transcript, approved_source):
    home = os.path.join(run, "home")
    try:
        scenario = json.load(open(os.path.join(run, "scenario.json"), encoding="utf-8"))
        report = json.load(open(os.path.join(run, "report.json"), encoding="utf-8"))
    except (OSError, ValueError) as error:
        raise Unreadable(str(error))
    journal = read_json_lines(os.path.join(run, "journal.jsonl"))
    frames_file = os.path.join(run, "frames", "frames.jsonl")
    frames = read_json_lines(frames_file) if os.path.exists(frames_file) else []
    lines = messages(read_log(home))
    approved = approved_messages(approved_source)

    broken = []

    def judge(check, *arguments):
        try:
            return check(*arguments)
        except Broken as found:
            broken.append(found)
            return None

    service = service_record(run)
    notes = []

    judge(check_attempt_ids, lines)
    judge(check_volume, scenario, journal)
    outcomes = judge(check_landing, lines, scenario, report, journal, frames, home, transcript, approved)
    # What is left at rest is the last dictation's.
    outcome = outcomes[-1] if outcomes else None
    judge(check_recordings, home, outcome, lines, service, notes)
    judge(check_clipboard, scenario, report)
    judge(check_panels, frames, outcome)
    judge(check_no_transcript, home, transcript, os.path.abspath(run))
    return ", ".join(outcomes or []), broken, notes


def check_recordings(home, outcome, lines, service, notes):
    # A recording may stay only while the helper offers it for Retry; a
    # finished diagnostic audio capture only while it waits for its upload.
    left = recordings_on_disk(home)
    pending = pending_captures(home, left, outcome, lines, service)
    waiting = [f"{stem} ({why})" for stem, why in pending if why and why != UNFINISHED]
    empty = [stem for stem, why in pending if not why]
    unfinished = [stem for stem, why in pending if why == UNFINISHED]
    if unfinished:
        notes.append("diagnostic audio whose end the full disk kept from its record (never uploaded, kept until it "
                     f"expires): {', '.join(unfinished)}")
    if waiting:
        notes.append(f"diagnostic audio pending upload: {', '.join(waiting)}")
    if empty:
        notes.append(f"diagnostic audio record without audio (never uploaded, kept until it expires): "
                     f"{', '.join(empty)}")
    if left and outcome != "kept":
        raise Broken("no-recording-left", f"{left[0]} is still on disk after the dictation ended "
                                          f"({outcome or 'the text did not land'})")
    if outcome == "kept":
        extra = [p for p in left if not p.endswith(".vtrec")]
        if extra:
            raise Broken("no-recording-left", f"{extra[0]} is still on disk beside the recording kept for Retry")


def check_clipboard(scenario, report):
    copies = [step["pasteboard"] for step in scenario.get("timeline", []) if "pasteboard" in step]
    expected = ([{"type": "public.utf8-plain-text", "text": copies[-1]}] if copies
                else scenario.get("pasteboard", []))
    if pasteboard_items(report.get("pasteboard", [])) != pasteboard_items(expected):
        whose = "the user's own copy" if copies else "the user's clipboard"
        raise Broken("clipboard-restored", f"{whose} is not what the clipboard holds at rest")


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    run, transcript = os.path.abspath(argv[1]), argv[2]
    approved = argv[3] if len(argv) > 3 else os.path.join(HERE, "..", "..", "src", "foundation",
                                                           "UserFacingFailure.cpp")
    try:
        outcome, broken, notes = check(run, transcript, approved)
    except Unreadable as error:
        print(f"check: the run cannot be read: {error}", file=sys.stderr)
        return 2
    if broken:
        # The first is the verdict; the rest help whoever mends it.
        print(f"check: BROKEN {broken[0].name}: {broken[0].what}", file=sys.stderr)
        for more in broken[1:]:
            print(f"check: also broken {more.name}: {more.what}", file=sys.stderr)
        return 1
    print(f"check: every invariant holds ({outcome})")
    for note in notes:
        print(f"check: {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
