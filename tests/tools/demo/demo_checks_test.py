#!/usr/bin/env python3
"""The demo's own judges on small made-up runs: the page check, the check
that the log holds no transcript text and the roads' check of what a road
did each pass a sound run and refuse each fault they exist for, naming it.

    demo_checks_test.py SOURCE-FOLDER
"""
import copy
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../..")
PAGE = os.path.join(SOURCE, "scripts/demo/page.py")
CHECK_PAGE = os.path.join(SOURCE, "scripts/demo/check-page.py")
NO_TRANSCRIPT = os.path.join(SOURCE, "scripts/demo/no-transcript-in-log.py")
ROADS = os.path.join(SOURCE, "scripts/demo/roads.py")
STEPS = r"\[(DictationState|PasteOutcome)"

# The field sits at [120, 160, 760, 500] from the top left of a 900-high
# screen: from the bottom left, y runs 240 to 740.
SCENARIO = {"screens": [{"frame": [0, 0, 1440, 900]}],
            "applications": [{"windows": [{"elements": [{"id": "body", "frame": [120, 160, 760, 500]}]}]}]}
SERVICE = ["12345", "sample hello",
           "words r1 segment 1: Hello", "words r1 segment 1: Hello team,",
           "completed r1 segment 1: Hello team,", "words r1 segment 2: the build",
           "words r1 segment 2: the build is green.", "completed r1 segment 2: the build is green."]
BESIDE = [189.0, 370.0, 356.0, 111.0]


def bubble(wall, *texts, frame=BESIDE):
    return {"wallMs": wall, "uptimeMs": wall, "panels": [
        {"identifier": "controlBubble", "frame": [374.0, 474.0, 52.0, 52.0], "alpha": 1.0, "texts": []},
        {"identifier": "speechBubble", "frame": frame, "alpha": 1.0, "texts": list(texts)}]}


FRAMES = [{"wallMs": 1000, "uptimeMs": 1000, "panels": []},
          bubble(1100, "Hello"),
          bubble(1200, "Hello team,"),
          bubble(1300, "Hello team, the build"),
          bubble(1400, "Hello", "team, the build is green."),
          {"wallMs": 1500, "uptimeMs": 1500, "panels": []}]
LOG = [{"timestamp": "1970-01-01T00:00:01.050Z", "category": "DictationState",
        "message": "[DictationState] previous=idle next=recording", "metadata": {}},
       {"timestamp": "1970-01-01T00:00:01.450Z", "category": "Paste",
        "message": "[PasteOutcome] decision=ready_to_submit", "metadata": {}}]


def put(path, text, mode="w"):
    with open(path, mode) as file:
        file.write(text)


def write_run(folder, frames, service=SERVICE, missing=()):
    os.makedirs(os.path.join(folder, "frames"), exist_ok=True)
    with open(os.path.join(folder, "frames", "frames.jsonl"), "w") as index:
        for number, frame in enumerate(frames, 1):
            frame = dict(frame, frame=f"frame-{number:06d}.png")
            index.write(json.dumps(frame) + "\n")
            if frame["frame"] not in missing:
                put(os.path.join(folder, "frames", frame["frame"]), b"\x89PNG", "wb")
    put(os.path.join(folder, "service.out"), "\n".join(service) + "\n")
    put(os.path.join(folder, "scenario.json"), json.dumps(SCENARIO))
    put(os.path.join(folder, "report.json"),
        json.dumps({"elements": {"body": "Dear team,\nHello team, the build is green."},
                    "pasteboard": [[{"type": "public.utf8-plain-text", "text": "mine"}]]}))
    log = os.path.join(folder, "log.jsonl")
    put(log, "".join(json.dumps(r) + "\n" for r in LOG))
    subprocess.run([sys.executable, PAGE, folder, log, STEPS, "a run"], check=True)


def check_page(folder):
    return subprocess.run([sys.executable, CHECK_PAGE, folder], capture_output=True, text=True)


class PageTest(unittest.TestCase):
    def test_the_page_shows_frames_and_steps_in_time_order_with_the_end(self):
        with tempfile.TemporaryDirectory() as folder:
            write_run(folder, FRAMES)
            with open(os.path.join(folder, "index.html")) as file:
                page = file.read()
            order = [page.index(s) for s in ("frame-000001.png", "[DictationState]", "frame-000002.png",
                                             "frame-000005.png", "[PasteOutcome]", "frame-000006.png")]
            self.assertEqual(order, sorted(order))
            self.assertIn("Hello team, the build is green.", page[page.index("At the end"):])
            self.assertIn("speechBubble [189.0, 370.0, 356.0, 111.0]", page)
            result = check_page(folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("showed 4 of the service's 4 releases in order", result.stdout)

    def test_each_fault_is_refused_and_named(self):
        away = [frame if i != 2 else bubble(1200, "Hello team,", frame=[900.0, 800.0, 300.0, 80.0])
                for i, frame in enumerate(FRAMES)]
        swapped = copy.deepcopy(FRAMES)
        swapped[2], swapped[3] = bubble(1200, "Hello team, the build"), bubble(1300, "Hello team,")
        cases = [
            ("a frame the page shows is not on disk", FRAMES, SERVICE, ("frame-000003.png",),
             "frames that do not exist"),
            ("the bubble shows words the service never sent", [bubble(1100, "Hello stranger")], SERVICE, (),
             "which the service never sent"),
            ("the bubble shows the words out of order", swapped, SERVICE, (), "had sent before"),
            ("the bubble stops short of the last words", FRAMES[:4], SERVICE, (), "not the service's last words"),
            ("the bubble is away from the field", away, SERVICE, (), "away from the field"),
            ("no bubble shows words", [FRAMES[0], FRAMES[-1]], SERVICE, (), "no frame's record shows words"),
            ("the service sent nothing", FRAMES, SERVICE[:2], (), "the service sent no words"),
        ]
        for name, frames, service, missing, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                write_run(folder, frames, service, missing)
                result = check_page(folder)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(reason, result.stderr)


class NoTranscriptInLogTest(unittest.TestCase):
    def run_check(self, transcript, messages, folders=(), category="Speech"):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "log.jsonl")
            with open(log, "w", encoding="utf-8") as file:
                for message in messages:
                    file.write(json.dumps({"category": category, "message": message, "metadata": {}}) + "\n")
            return subprocess.run([sys.executable, NO_TRANSCRIPT, log, transcript, *folders],
                                  capture_output=True, text=True)

    def test_transcript_text_is_found_in_any_script(self):
        cases = [
            ("Latin words", "Hello team, the build is green.", "[Paste] text=the BUILD is"),
            ("words in metadata too", "Hello team, the build is green.", "[Insertion] hello\u00a0team"),
            ("Japanese without spaces", "\u4eca\u65e5\u306f\u3044\u3044\u5929\u6c17\u3067\u3059",
             "[Paste] text=\u3044\u3044\u5929\u6c17"),
            ("Greek words", "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03bf\u03bc\u03ac\u03b4\u03b1",
             "[Paste] \u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"),
            ("a one-word transcript", "Hello", "[Paste] text=hello"),
        ]
        for name, transcript, message in cases:
            with self.subTest(name):
                result = self.run_check(transcript, ["[DictationState] next=recording", message])
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("holds transcript text", result.stderr)

    def test_clean_logs_pass_and_nothing_passes_vacuously(self):
        run = "/tmp/the build is green/run"
        self.assertEqual(self.run_check("the build is green", [f"[AppIdentity] path={run}/Helper.app"],
                                        folders=[run]).returncode, 0, "the run's own folder is not transcript text")
        self.assertEqual(self.run_check("\u4eca\u65e5\u306f\u3044\u3044\u5929\u6c17",
                                        ["[Paste] characters=7 length=7"]).returncode, 0)
        self.assertEqual(self.run_check("the build is green", ["[TextContent] the build is green"],
                                        category="TextContent").returncode, 0,
                         "the event history's own text records may hold it")
        empty = self.run_check("\u3002 ... !", ["anything"])
        self.assertEqual(empty.returncode, 2)
        self.assertIn("no letters to look for", empty.stderr)


# The helper's lines about a start and the gesture made at its cue.
START = ["[TrackpadGesture] activation=accepted action=dictate_to_editable_field",
         "[DictationState] previous=idle next=requestingPermission"]
KEPT = "[TrackpadGesture] tap=first result=outside_popup_preserved retainedForDoubleTap=false"
DOUBLE = "[TrackpadGesture] gesture=oneFingerDoubleTap result=recognized intervalMs=200"
RECORDS = "[DictationState] previous=requestingPermission next=recording"
FINISHES = "[DictationState] previous=recording next=finishing"
IDLE_AGAIN = "[DictationState] previous=finishing next=idle"


class CueRoadTest(unittest.TestCase):
    """The road whose user makes the gesture again at the cue: a tap the
    helper read while starting must be kept to its panels and the recording
    go on until a later gesture ends it; a tap a loaded machine delivered
    only once recording had begun must be the finish. Either passes, saying
    which; every other answer fails, named."""

    def verify(self, messages):
        with tempfile.TemporaryDirectory() as run:
            folder = os.path.join(run, "home", "Library", "Logs", "DezodUdividozor")
            os.makedirs(folder)
            put(os.path.join(folder, "DezodUdividozor.jsonl"),
                "".join(json.dumps({"message": m}) + "\n" for m in messages))
            return subprocess.run([sys.executable, ROADS, "verify", "road-tap-again-cue-none", run],
                                  capture_output=True, text=True)

    def test_each_landing_is_told_and_each_wrong_answer_refused(self):
        cases = [
            # (what happened, the log, the words of the verdict or None for a refusal)
            ("kept while starting, ended by the gesture", START + [KEPT, RECORDS, DOUBLE, FINISHES, IDLE_AGAIN],
             "landed while the helper started"),
            ("a later double tap that did not end it, then one that did",
             START + [KEPT, RECORDS, DOUBLE, DOUBLE, FINISHES], "landed while the helper started"),
            ("read once recording, taken as the finish", START + [RECORDS, DOUBLE, FINISHES, IDLE_AGAIN],
             "landed while the helper recorded"),
            ("kept while starting, then the start given up", START + [KEPT, "[DictationState] "
             "previous=requestingPermission next=idle"], "instead of recording"),
            ("kept while starting, the recording ended by no gesture", START + [KEPT, RECORDS, FINISHES],
             "without a gesture"),
            ("a double tap taken while starting", START + [DOUBLE, RECORDS, DOUBLE, FINISHES],
             "while requestingPermission"),
            ("kept once recording (not the field's tap)", START + [RECORDS, KEPT, DOUBLE, FINISHES],
             "while recording"),
            ("read once recording, not the finish", START + [RECORDS, DOUBLE,
             "[DictationState] previous=recording next=recovering"], "did not end it"),
            ("never answered", START + [RECORDS, FINISHES], "before it answered"),
            ("no start", [KEPT], "no dictation started"),
            ("no end", START + [KEPT, RECORDS, DOUBLE], "did not end"),
        ]
        for what, messages, words in cases:
            with self.subTest(what):
                result = self.verify(messages)
                passed = "landed while" in words
                self.assertEqual(result.returncode, 0 if passed else 1, result.stdout + result.stderr)
                self.assertIn(words, result.stdout if passed else result.stderr)


class UnansweredFinishRoadTest(unittest.TestCase):
    """The road whose service leaves the finish unanswered: the helper must
    end it at the completion time-out, not by any other way."""

    def verify(self, messages):
        with tempfile.TemporaryDirectory() as run:
            folder = os.path.join(run, "home", "Library", "Logs", "DezodUdividozor")
            os.makedirs(folder)
            put(os.path.join(folder, "DezodUdividozor.jsonl"),
                "".join(json.dumps({"message": m}) + "\n" for m in messages))
            return subprocess.run([sys.executable, ROADS, "verify", "road-tap-primary-unanswered-finish", run],
                                  capture_output=True, text=True)

    def test_only_the_completion_time_out_ends_it(self):
        timed_out = ("[CompletionTimeout] action=done result=hard_failure dictationIdle=true submissionPending=false "
                     "primaryVisible=false transcriptVisible=false")
        cases = [
            ("ended at the time-out", START + [RECORDS, FINISHES, IDLE_AGAIN, timed_out], True),
            # A Send finish times out as its own action.
            ("a Send ended at the time-out",
             START + [RECORDS, FINISHES, IDLE_AGAIN, timed_out.replace("action=done", "action=send")], True),
            ("ended some other way", START + [RECORDS, FINISHES, IDLE_AGAIN], False),
            ("a cancel's time-out, not a finish's",
             START + [RECORDS, FINISHES, IDLE_AGAIN, timed_out.replace("action=done", "action=cancel")], False),
        ]
        for what, messages, passed in cases:
            with self.subTest(what):
                result = self.verify(messages)
                self.assertEqual(result.returncode, 0 if passed else 1, result.stdout + result.stderr)
                if not passed:
                    self.assertIn("did not end at the completion time-out", result.stderr)


class FillingFolderRoadTest(unittest.TestCase):
    """The road whose recovery folder fills while the user speaks, the
    stream then cut and refused: the recording must go on from memory, told
    once, and the whole of it reach the batch route once. A helper that
    gave the recording up when the folder filled (no line of the memory,
    nothing uploaded), or uploaded only what the file or the stream held,
    is refused; so is a run where the folder never filled or the stream was
    never cut, which would not be the road at all. On the Retry road the
    route refuses the recording once, and the user's Retry must send the
    same whole recording again."""

    FULL = "[DictationBackupRecovery] phase=storage_unavailable"
    MEMORY = ("[DictationBackupRecovery] session=1 phase=memory_fallback reason=storage_unavailable "
              "streamBytes=1024")
    CUT = "audio r1 sample hello: dropped after 96000 bytes, same audio"
    WHOLE = "batch 190080 bytes sample hello: same audio"

    def verify(self, messages, service, road="road-hold-gesture-fills-then-cut-refused", pressed=()):
        with tempfile.TemporaryDirectory() as run:
            folder = os.path.join(run, "home", "Library", "Logs", "DezodUdividozor")
            os.makedirs(folder)
            put(os.path.join(folder, "DezodUdividozor.jsonl"),
                "".join(json.dumps({"message": m}) + "\n" for m in messages))
            put(os.path.join(run, "service.out"), "\n".join(["12345", "sample hello", *service]) + "\n")
            put(os.path.join(run, "journal.jsonl"),
                "".join(json.dumps({"kind": "controlPressed", "fields": {"name": name, "ok": ok}}) + "\n"
                        for name, ok in pressed))
            return subprocess.run([sys.executable, ROADS, "verify", road, run], capture_output=True, text=True)

    def test_the_recording_goes_on_from_memory_and_lands_whole_once(self):
        full, memory, cut, whole = self.FULL, self.MEMORY, self.CUT, self.WHOLE
        sound = START + [RECORDS, full, memory, FINISHES, IDLE_AGAIN]
        cases = [
            # (what happened, the log, the service's record, the words of the refusal or None)
            ("gone on from memory, uploaded whole", sound, [cut, whole], None),
            ("the recording given up when the folder filled", START + [RECORDS, full, FINISHES, IDLE_AGAIN], [cut],
             "told 0 times, not once"),
            ("the memory told twice", START + [RECORDS, full, memory, memory, FINISHES, IDLE_AGAIN], [cut, whole],
             "told 2 times, not once"),
            ("the folder never filled", START + [RECORDS, FINISHES, IDLE_AGAIN], [cut, whole],
             "did not fill while the helper recorded"),
            ("the folder filled only once finishing", START + [RECORDS, FINISHES, full, memory, IDLE_AGAIN],
             [cut, whole], "did not fill while the helper recorded"),
            ("the stream never cut", sound, [whole], "never cut the stream"),
            ("nothing uploaded", sound, [cut], "not once whole"),
            ("uploaded twice", sound, [cut, whole, whole], "not once whole"),
            ("other audio uploaded", sound, [cut, "batch 190080 bytes sample hello: differs from byte 4096"],
             "not once whole"),
            ("only what the stream carried before the cut", sound,
             [cut, "batch 96000 bytes sample hello: same audio"], "the rest of the recording was lost"),
        ]
        for what, messages, service, words in cases:
            with self.subTest(what):
                result = self.verify(messages, service)
                self.assertEqual(result.returncode, 0 if words is None else 1, result.stdout + result.stderr)
                if words is not None:
                    self.assertIn(words, result.stderr)

    def test_the_retry_sends_the_same_whole_recording_again(self):
        offered = "[DictationState] previous=finishing next=recoveryAvailable"
        sound = START + [RECORDS, self.FULL, self.MEMORY, FINISHES, offered, IDLE_AGAIN]
        refused = "batch 190080 bytes sample hello: same audio answered 503"
        retry = [("Retry", "true")]
        cases = [
            # (what happened, the service's record, the controls pressed, the words of the refusal or None)
            ("refused once, then retried whole", [self.CUT, refused, self.WHOLE], retry, None),
            ("the Retry not taken", [self.CUT, refused, self.WHOLE], [("Retry", "false")], "Retry was not taken"),
            ("never refused", [self.CUT, self.WHOLE], retry, "not refused once, then retried"),
            ("the Retry uploaded nothing", [self.CUT, refused], retry, "not refused once, then retried"),
            ("the Retry sent less than was refused", [self.CUT, refused, "batch 150000 bytes sample hello: same audio"],
             retry, "other audio than the recording refused"),
            ("refused and retried, both short", [self.CUT, "batch 50000 bytes sample hello: same audio answered 503",
                                                 "batch 50000 bytes sample hello: same audio"], retry,
             "the rest of the recording was lost"),
        ]
        for what, service, pressed, words in cases:
            with self.subTest(what):
                result = self.verify(sound, service, "road-tap-retry-fills-then-cut-refused", pressed)
                self.assertEqual(result.returncode, 0 if words is None else 1, result.stdout + result.stderr)
                if words is not None:
                    self.assertIn(words, result.stderr)


class RefusedFilledRecordingRoadTest(unittest.TestCase):
    """The filling folder's road whose batch route refuses the recording
    throughout: every try must be the same whole recording, refused, and
    the recording kept (the invariants judge its offer)."""

    FULL, MEMORY, CUT, WHOLE = (FillingFolderRoadTest.FULL, FillingFolderRoadTest.MEMORY, FillingFolderRoadTest.CUT,
                                FillingFolderRoadTest.WHOLE)
    REFUSED = "batch 190080 bytes sample hello: same audio answered 503"
    verify = FillingFolderRoadTest.verify

    def test_each_try_is_the_whole_recording_refused(self):
        sound = START + [RECORDS, self.FULL, self.MEMORY, FINISHES, IDLE_AGAIN]
        cases = [
            ("refused whole, twice", [self.CUT, self.REFUSED, self.REFUSED], None),
            ("never offered to the route", [self.CUT], "not whole each time"),
            ("answered after all", [self.CUT, self.REFUSED, self.WHOLE], "not whole each time"),
            ("a try short of the rest",
             [self.CUT, self.REFUSED, "batch 150000 bytes sample hello: same audio answered 503"],
             "not whole each time"),
            ("only what the stream carried", [self.CUT, "batch 96000 bytes sample hello: same audio answered 503"],
             "no more than the file took"),
        ]
        for what, service, words in cases:
            with self.subTest(what):
                result = self.verify(sound, service, "road-tap-gesture-fills-then-cut-refused-503")
                self.assertEqual(result.returncode, 0 if words is None else 1, result.stdout + result.stderr)
                if words is not None:
                    self.assertIn(words, result.stderr)


class RecordingLogChangedRoadTest(unittest.TestCase):
    """The roads whose recording log's database is emptied, or replaced by
    another program's, between two dictations: the change must be told once,
    between the two history entries stored, as a loss (emptied) or a file
    set aside (replaced), the other program's file standing aside whole and
    the file in use the helper's own."""

    SAVED = "[TranscriptHistory] action=persisted outcome=history_saved storage=encrypted_local"
    RESET = "[TranscriptHistory] action=reset source=history reason=empty"
    ASIDE = "[TranscriptHistory] action=quarantined source=history"
    OWN = ("CREATE TABLE events(recording TEXT, sequence INTEGER); CREATE TABLE cutoffs(recording TEXT); "
           "CREATE TABLE health(id INTEGER); CREATE TABLE transcript_history(id TEXT);")
    FOREIGN = "CREATE TABLE notes(body TEXT);"

    def verify(self, road, told, live=OWN, aside=()):
        began = [f"[DiagnosticWorkflow] id=a{n} action=began destinationApplicationBundle=com.example.editor"
                 for n in (1, 2)]
        messages = [began[0], *START, RECORDS, FINISHES, IDLE_AGAIN, self.SAVED, *told,
                    began[1], *START, RECORDS, FINISHES, IDLE_AGAIN, self.SAVED]
        with tempfile.TemporaryDirectory() as run:
            folder = os.path.join(run, "home", "Library", "Logs", "DezodUdividozor")
            os.makedirs(folder)
            put(os.path.join(folder, "DezodUdividozor.jsonl"),
                "".join(json.dumps({"message": m}) + "\n" for m in messages))
            recordings = os.path.join(run, "home", "Library", "Application Support", "Rirerezudu", "LocalRecordings",
                                      "Current")
            os.makedirs(recordings)
            for name, schema in [("recordings.sqlite3", live)] + [
                    (f"recordings.sqlite3.damaged-{n}", schema) for n, schema in enumerate(aside)]:
                db = sqlite3.connect(os.path.join(recordings, name))
                db.executescript(schema)
                db.close()
            return subprocess.run([sys.executable, ROADS, "verify", road, run], capture_output=True, text=True)

    def test_the_change_is_told_once_and_the_next_entry_kept(self):
        emptied, replaced = "road-tap-twice-log-emptied", "road-hold-twice-log-replaced"
        cases = [
            # (what happened, the road, the lines between the dictations, the live file, those aside, refusal)
            ("emptied, told as lost", emptied, [self.RESET], self.OWN, (), None),
            ("emptied, never told", emptied, [], self.OWN, (), "told 0 times, not once"),
            ("emptied, told twice", emptied, [self.RESET, self.RESET], self.OWN, (), "told 2 times, not once"),
            ("emptied, told as set aside", emptied, [self.RESET, self.ASIDE], self.OWN, (), "was told as"),
            ("emptied, a history entry refused", emptied,
             [self.RESET, "[TranscriptHistory] action=write_failed"], self.OWN, (), "a history entry was refused"),
            ("replaced, set aside whole", replaced, [self.ASIDE], self.OWN, (self.FOREIGN,), None),
            ("replaced and adopted", replaced, [], self.OWN + self.FOREIGN, (), "told 0 times, not once"),
            ("replaced, told but written beside its rows", replaced, [self.ASIDE], self.OWN + self.FOREIGN,
             (self.FOREIGN,), "does not hold the helper's tables alone"),
            ("replaced, told but not kept aside", replaced, [self.ASIDE], self.OWN, (), "does not stand aside whole"),
        ]
        for what, road, told, live, aside, words in cases:
            with self.subTest(what):
                result = self.verify(road, told, live, aside)
                self.assertEqual(result.returncode, 0 if words is None else 1, result.stdout + result.stderr)
                if words is not None:
                    self.assertIn(words, result.stderr)


if __name__ == "__main__":
    unittest.main()
