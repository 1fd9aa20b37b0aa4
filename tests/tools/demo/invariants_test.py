#!/usr/bin/env python3
"""The checker of a whole-process run's invariants on small made-up runs:
sound runs of each ending pass, and a run made to break one invariant is
refused naming that invariant.

    invariants_test.py SOURCE-FOLDER
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../..")
CHECK = os.path.join(SOURCE, "scripts/demo/check-invariants.py")
TRANSCRIPT = "Hello team, the build is green."
ID = "ab12cd34"
OTHER = "ffee0011"
# An approved message as the speech bubble draws it, in lines.
OFFER_LINES = ["We couldn’t connect. Please check your", "internet connection and try again."]
# As the bubble draws it: in lines (the words around " your " kept whole).

SCENARIO = {"applications": [{"windows": [{"elements": [{"id": "body", "value": "Dear team,\n"}]}]}],
            "pasteboard": [{"type": "public.utf8-plain-text", "text": "the user's own words"},
                           {"type": "public.png", "base64": "iVBORw0KGgo="}],
            "outputVolume": {"volume": 0.6},
            "timeline": [{"atMs": 2000, "trackpad": "doubleTap"}]}
USERS = [[{"type": "public.utf8-plain-text", "text": "the user's own words"},
          {"type": "public.png", "base64": "iVBORw0KGgo="}]]


def record(message):
    return {"timestamp": "1970-01-01T00:00:01.000Z", "category": "Test", "message": message, "metadata": {}}


def began(id_=ID):
    return f"[DiagnosticWorkflow] id={id_} action=began destinationApplicationBundle=com.example.editor"


def ended(id_=ID, outcome="inserted"):
    return f"[DiagnosticWorkflow] id={id_} action=ended outcome={outcome}"


LANDED_LOG = [began(), f"[DictationLatency] attempt={ID} phase=immediate_ui_feedback elapsedMilliseconds=0",
              "[DictationState] previous=idle next=recording", "[DictationState] previous=recording next=finishing",
              f"[Insert] id={ID} source=final method=Command-V", f"[PasteOutcome] id={ID} decision=ready_to_submit",
              f"[LastDictationRecovery] action=remembered windowSeconds=120 id={ID}",
              "[DictationState] previous=finishing next=idle", ended()]
# The recording offered for Retry at rest keeps its workflow open until
# the user answers; the helper's exit closes it.
KEPT_LOG = [began(), f"[DictationLatency] attempt={ID} phase=immediate_ui_feedback elapsedMilliseconds=0",
            "[DictationState] previous=recording next=finishing",
            "[PrimarySpeechRecovery] session=1 phase=retry_available category=handshake retainedBytes=96000 "
            "audioDiscarded=false",
            "[DictationState] previous=finishing next=recoveryAvailable",
            "[SpeechBubbleRecovery] state=manual_recovery_available actionsVisible=true",
            ended(outcome="application_termination")]
CLOSED_LOG = [began(), "[TranscriptHistory] action=close_requested route=history_only",
              "[DictationState] previous=recording next=idle", ended(outcome="history_only")]
# A finish the service never answered: at the completion time-out the
# helper discards the dictation itself, its text kept in History only.
HISTORY_LOG = [began(), f"[DictationLatency] attempt={ID} phase=immediate_ui_feedback elapsedMilliseconds=0",
               "[DictationState] previous=idle next=recording", "[DictationState] previous=recording next=finishing",
               "[CompletionProgress] action=timed_out kind=done elapsedMilliseconds=10002",
               "[TranscriptHistory] action=recovery_discard_partial stored=true reason=failed beforeAudioDelete=true",
               "[DictationState] previous=finishing next=idle",
               "[GestureActivation] recording_action=discard insertion=false recovery=true reason=completion_timeout",
               ended(outcome="completion_timeout"),
               "[CompletionTimeout] action=done result=hard_failure dictationIdle=true submissionPending=false "
               "primaryVisible=false transcriptVisible=false"]
RECORDING = "home/Library/Caches/Rirerezudu/Recovery/0001.vtrec"
# A diagnostic audio capture in its spool: the sidecar and the chunk file.
CAPTURE = "3f1c2a9e-0b7d-4c55-9a63-2e8f0d4b7a11"
SPOOL = "home/Library/Application Support/Rirerezudu/DiagnosticAudioPending/development/"
CAPTURE_BYTES = 96000


def frame(*panels):
    return {"wallMs": 1000, "uptimeMs": 1000, "panels": list(panels)}


def panel(identifier, *texts):
    return {"identifier": identifier, "frame": [0.0, 0.0, 50.0, 50.0], "alpha": 1.0, "texts": list(texts)}


def run(ending="landed"):
    """A sound run of that ending, as files by relative path."""
    field = "Dear team,\n" + (TRANSCRIPT if ending == "landed" else "")
    files = {
        "scenario.json": copy.deepcopy(SCENARIO),
        "report.json": {"elements": {"body": field}, "pasteboard": copy.deepcopy(USERS)},
        "journal.jsonl": [{"kind": "outputVolume.set", "fields": {"device": "73", "volume": "0.02"}},
                          {"kind": "outputVolume.set", "fields": {"device": "73", "volume": "0.6"}}],
        "frames/frames.jsonl": [frame(), frame(panel("controlBubble"), panel("speechBubble", "Hello team,")),
                                frame()],
        "home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl":
            [record(m) for m in {"landed": LANDED_LOG, "kept": KEPT_LOG, "closed": CLOSED_LOG,
                                 "history": HISTORY_LOG}[ending]],
    }
    if ending == "kept":
        files[RECORDING] = b"VTRECOV1\x00\x01encrypted"
        files["frames/frames.jsonl"][-1] = frame(panel("speechBubble", *OFFER_LINES, "Retry", "Discard"))
    return files


def with_capture(files, complete=True):
    """The run with a finished (or still open) diagnostic audio capture in
    its spool, not uploaded."""
    files[SPOOL + CAPTURE + ".json"] = {"recording": "9d7e4c1a-55b2-4f0e-8a0c-0c3b1e2d4f5a", "file": CAPTURE,
                                        "captureSession": "hash", "started": 818957367.8, "sampleRate": 24000,
                                        "bytes": CAPTURE_BYTES, "complete": complete, "failed": False}
    files[SPOOL + CAPTURE + ".encrypted"] = b"\x00" * 64
    files[SPOOL + "writer.lock"] = b""
    return files


def two_dictations(second="landed"):
    """A sound run of two dictations in one process: the first lands, the
    second begins while the first's paste still settles (their lines
    interleave) and lands too, or is kept for Retry."""
    files = run(second)
    first = [line.replace(ID, OTHER) for line in LANDED_LOG]
    # The first's outcome and its record come after the second began.
    settled = first[5:8]
    log = [record(m) for m in first[:5] + first[8:]]
    own = log_of(files)
    log_of(files)[:] = log + own[:1] + [record(m) for m in settled] + own[1:]
    if second == "landed":
        files["report.json"]["elements"]["body"] = "Dear team,\n" + TRANSCRIPT + " " + TRANSCRIPT
    else:
        files["report.json"]["elements"]["body"] = "Dear team,\n" + TRANSCRIPT
    files["journal.jsonl"] += copy.deepcopy(files["journal.jsonl"])
    return files


def write(folder, files):
    for relative, content in files.items():
        path = os.path.join(folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
            continue
        with open(path, "w", encoding="utf-8") as f:
            if isinstance(content, list):
                f.write("".join(json.dumps(line) + "\n" for line in content))
            elif isinstance(content, dict):
                json.dump(content, f)
            else:
                f.write(content)


def log_of(files):
    return files["home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl"]


def check(files):
    with tempfile.TemporaryDirectory() as folder:
        write(folder, files)
        done = subprocess.run([sys.executable, CHECK, folder, TRANSCRIPT], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


# ---- mutations: each breaks one invariant of a sound run ----------------------

def two_ids(files):
    log_of(files)[4] = record(f"[Insert] id={OTHER} source=final method=Command-V")


def send_with_another_id(files):
    log_of(files).insert(3, record(f"[Submit] id={OTHER} requested shortcut=return"))


def workflow_open(files):
    del log_of(files)[-1]


def end_refused(files):
    log_of(files).append(record(f"[DiagnosticWorkflow] id={OTHER} action=end_rejected reason=id_mismatch activeID={ID}"))


def volume_left_low(files):
    files["journal.jsonl"].pop()


def recording_left(files):
    files[RECORDING] = b"VTRECOV1\x00\x01encrypted"


def journal_beside_kept(files):
    files["home/Library/Caches/Rirerezudu/Recovery/0001.journal"] = b"\x00\x01"


def clipboard_changed(files):
    files["report.json"]["pasteboard"] = [[{"type": "public.utf8-plain-text", "text": TRANSCRIPT}]]


def users_copy_lost(files):
    files["scenario.json"]["timeline"].append({"atMs": 7800, "pasteboard": "a line the user copied"})


def text_twice(files):
    files["report.json"]["elements"]["body"] = "Dear team,\n" + TRANSCRIPT + " " + TRANSCRIPT


def text_lost(files):
    files["report.json"]["elements"]["body"] = "Dear team,\n"


def old_text_lost(files):
    files["report.json"]["elements"]["body"] = TRANSCRIPT


def unapproved_offer(files):
    files["frames/frames.jsonl"][-1] = frame(panel("speechBubble", "The service went away, sorry about that!",
                                                   "Retry", "Discard"))


def unreachable_told_as_unverified(files):
    # A batch answer before the stream's last failure to reach the service
    # does not make the service reached.
    log_of(files).insert(2, record("[BackupTransport] request=61CDFDDC-F907-4044-80D8-37FD78A56AA1 session=1 "
                                   "kind=partial phase=response status=200 elapsedMs=40"))
    log_of(files).insert(3, record("[PrimarySpeechRecovery] session=1 phase=retry_available category=transport "
                                   "retainedBytes=96000"))
    files["frames/frames.jsonl"][-1] = frame(panel("speechBubble", "Recovery could not verify the complete",
                                                   "recording. Retry or Discard.", "Retry", "Discard"))


def kept_without_offer(files):
    files["frames/frames.jsonl"][-1] = frame()


def workflow_closed_by_exit(files):
    log_of(files)[-1] = record(ended(outcome="application_termination"))


def earlier_dictation_in_memory(files):
    # The memory line belongs to a dictation before the kept one.
    log_of(files).remove(record(IN_MEMORY))
    log_of(files)[:0] = [record(began(OTHER)), record(IN_MEMORY),
                         record("[TranscriptHistory] action=close_requested route=history_only"),
                         record(ended(OTHER, "history_only"))]


def earlier_workflow_closed_by_exit(files):
    # Another dictation before the kept one, never ended by its own end.
    log_of(files)[:0] = [record(began(OTHER)), record(ended(OTHER, "application_termination"))]


def capture_left_while_reachable(files):
    with_capture(files)


def capture_left_after_the_stream_got_through(files):
    with_capture(files)
    log_of(files)[1:1] = [
        record("[PrimarySpeechRecovery] session=1 phase=reconnecting attempt=1 category=transport retainedBytes=1"),
        record("[PrimarySpeechRecovery] session=1 phase=continuity_restored generation=2 prefixCorroborated=true "
               "newWords=true")]


def empty_capture_with_a_chunk_file(files):
    with_capture(files)
    files[SPOOL + CAPTURE + ".json"]["bytes"] = 0


def capture_never_finished(files):
    with_capture(files, complete=False)


def capture_the_archive_stored(files):
    with_capture(files)
    files["service.out"] = f"34739\nsample hello\narchive audio bytes={CAPTURE_BYTES + 44} status=200\n"


def capture_upload_left_half_done(files):
    with_capture(files)
    files[SPOOL + CAPTURE + ".upload.wav"] = b"RIFF"


def capture_without_sidecar(files):
    with_capture(files)
    del files[SPOOL + CAPTURE + ".json"]


def history_not_kept(files):
    log_of(files)[5] = record("[TranscriptHistory] action=recovery_discard_partial stored=false reason=failed "
                              "beforeAudioDelete=true")


def pasted_after_the_time_out(files):
    files["report.json"]["elements"]["body"] = "Dear team,\n" + TRANSCRIPT


def panel_left(files):
    files["frames/frames.jsonl"][-1] = frame(panel("controlBubble"))


def transcript_in_a_file(files):
    files["home/Library/Application Support/Rirerezudu/drafts.txt"] = "hello team, the build"


# The recovery folder could not take the recording: it went on from memory.
IN_MEMORY = ("[DictationBackupRecovery] session=1 phase=memory_fallback reason=storage_unavailable "
             "streamBytes=16384")
DISK_FULL = "[DictationBackupRecovery] phase=storage_unavailable"


def kept_in_memory(files):
    """The kept run whose recording went on from memory: no file on disk."""
    del files[RECORDING]
    log_of(files).insert(2, record(IN_MEMORY))
    return files


def failed_capture(files):
    """The run with a diagnostic audio capture marked failed that holds
    audio, not uploaded."""
    with_capture(files)
    files[SPOOL + CAPTURE + ".json"]["failed"] = True
    return files


class Invariants(unittest.TestCase):
    def test_sound_runs_of_each_ending_pass(self):
        for ending in ("landed", "kept", "closed", "history"):
            with self.subTest(ending):
                status, said = check(run(ending))
                self.assertEqual(status, 0, said)
                self.assertIn(f"({ending})", said)

    def test_several_dictations_in_one_run_are_each_judged(self):
        for second in ("landed", "kept"):
            with self.subTest(second):
                status, said = check(two_dictations(second))
                self.assertEqual(status, 0, said)
                self.assertIn(f"(landed, {second})", said)

    def test_a_broken_dictation_among_several_is_named(self):
        def doubled_in_one(files):
            files["report.json"]["elements"]["body"] += " " + TRANSCRIPT

        def lost_in_one(files):
            files["report.json"]["elements"]["body"] = "Dear team,\n" + TRANSCRIPT

        def paste_before_its_start(files):
            # The second's paste logged before the second started.
            log_of(files).insert(1, record(f"[Insert] id={ID} source=final method=Command-V"))

        def first_never_ended(files):
            log = log_of(files)
            log[:] = [line for line in log if line["message"] != ended(OTHER)]

        cases = [("the text doubled in one of them", doubled_in_one, "text-lands-once"),
                 ("one of them lost", lost_in_one, "text-lands-once"),
                 ("a step under the id of a dictation not started yet", paste_before_its_start, "one-attempt-id"),
                 ("the first's workflow never ended", first_never_ended, "one-attempt-id")]
        for name, mutate, invariant in cases:
            with self.subTest(name):
                files = two_dictations()
                mutate(files)
                status, said = check(files)
                self.assertEqual(status, 1, said)
                self.assertIn(f"BROKEN {invariant}:", said)

    def test_the_whole_recording_recovery_names_an_unreachable_service_in_its_one_sentence(self):
        files = run("kept")
        log_of(files).insert(2, record("[PrimarySpeechRecovery] session=1 phase=retry_available category=transport "
                                       "retainedBytes=96000"))
        files["frames/frames.jsonl"][-1] = frame(panel("speechBubble", "Recovery could not verify the full",
                                                       "recording. Retry or Discard.", "Retry", "Discard"))
        status, said = check(files)
        self.assertEqual(status, 0, said)
        self.assertIn("(kept)", said)

    def test_a_pending_copy_is_judged_by_whether_the_archive_was_reachable(self):
        # An outage whose recovery ended in the live backup's takeover: the
        # archive was away when the copy was due, whatever the last phase.
        failed = record("[PrimarySpeechRecovery] session=1 phase=reconnecting attempt=1 category=transport "
                        "retainedBytes=57600 capturePreserved=true")
        takeover = record("[PrimarySpeechRecovery] session=1 phase=takeover preserved=true isRecording=true "
                          "partialDelivered=false")
        restored = record("[PrimarySpeechRecovery] session=1 phase=continuity_restored generation=2 "
                          "prefixCorroborated=true newWords=true")
        cases = [("a takeover, the service away", [failed, takeover], "34739\noutage\n", 0),
                 ("a takeover, the service stopped", [takeover], "34739\nstopped\n", 0),
                 ("a takeover, the service never away", [failed, takeover], "34739\n", 1),
                 ("the stream got through after the outage", [failed, restored, takeover], "34739\noutage\n", 1)]
        for name, lines, service, status_expected in cases:
            with self.subTest(name):
                files = with_capture(run("closed"))
                log_of(files)[1:1] = lines
                files["service.out"] = service
                status, said = check(files)
                self.assertEqual(status, status_expected, said)
                if status_expected == 0:
                    self.assertIn(f"diagnostic audio pending upload: {CAPTURE}", said)
                else:
                    self.assertIn("BROKEN no-recording-left:", said)

    def test_a_finished_audio_capture_the_archive_could_not_take_is_named_pending(self):
        # Kept for Retry: uploads wait; discarded after the service was out
        # of reach: the upload waits for its next attempt.
        unreachable = record("[PrimarySpeechRecovery] session=1 phase=retry_available category=transport "
                             "retainedBytes=96000 audioDiscarded=false")
        reconnecting = record("[PrimarySpeechRecovery] session=1 phase=reconnecting attempt=1 category=transport "
                              "retainedBytes=57600 capturePreserved=true")
        cases = [("kept for Retry", "kept", None), ("discarded, the service unreachable", "closed", unreachable),
                 ("closed while the stream reconnects", "closed", reconnecting)]
        for name, ending, line in cases:
            with self.subTest(name):
                files = with_capture(run(ending))
                if line:
                    log_of(files).insert(1, line)
                status, said = check(files)
                self.assertEqual(status, 0, said)
                self.assertIn(f"diagnostic audio pending upload: {CAPTURE}", said)

    def test_the_lone_record_of_a_capture_that_ended_before_any_audio_is_named(self):
        # It is never uploaded and goes when it expires, whoever was reachable.
        files = with_capture(run("closed"))
        del files[SPOOL + CAPTURE + ".encrypted"]
        files[SPOOL + CAPTURE + ".json"]["bytes"] = 0
        status, said = check(files)
        self.assertEqual(status, 0, said)
        self.assertIn(f"diagnostic audio record without audio (never uploaded, kept until it expires): {CAPTURE}",
                      said)
        # Still open when the helper ended: not a finished capture's record.
        files[SPOOL + CAPTURE + ".json"]["complete"] = False
        status, said = check(files)
        self.assertEqual(status, 1, said)
        self.assertIn("BROKEN no-recording-left:", said)

    def test_a_capture_marked_failed_before_any_audio_is_named_with_its_chunk_file(self):
        # A full disk or a folder it could not write: the capture made its
        # chunk file, then failed with nothing counted in it. Never
        # uploaded; it goes when it expires.
        for name, complete in (("finished", True), ("failed before its end was recorded", False)):
            with self.subTest(name):
                files = with_capture(run("closed"), complete=complete)
                files[SPOOL + CAPTURE + ".json"].update({"bytes": 0, "failed": True})
                status, said = check(files)
                self.assertEqual(status, 0, said)
                self.assertIn(f"diagnostic audio record without audio (never uploaded, kept until it expires): "
                              f"{CAPTURE}", said)

    def test_a_recording_kept_in_memory_for_retry_is_kept(self):
        # The recovery folder could not take it: the helper keeps it in
        # memory and offers it, with no file on disk.
        status, said = check(kept_in_memory(run("kept")))
        self.assertEqual(status, 0, said)
        self.assertIn("(kept)", said)
        cases = [
            ("no file and never said to go on from memory",
             lambda files: log_of(files).remove(record(IN_MEMORY))),
            ("in memory, never offered", kept_without_offer),
            ("in memory in an earlier dictation, not the kept one",
             earlier_dictation_in_memory),
        ]
        # The stream could not reach the service, and the batch route then
        # answered and refused it: the offer tells of that refusal.
        files = kept_in_memory(run("kept"))
        stream_failed = next(i for i, line in enumerate(log_of(files))
                             if line["message"].startswith("[PrimarySpeechRecovery] "))
        log_of(files).insert(stream_failed + 1, record("[BackupTransport] request=61CDFDDC-F907-4044-80D8-37FD78A56AA1 "
                                                       "session=1 kind=final phase=response status=503 elapsedMs=58"))
        files["frames/frames.jsonl"][-1] = frame(panel("speechBubble", "Recovery could not verify the full",
                                                       "recording. Retry or Discard.", "Retry", "Discard"))
        status, said = check(files)
        self.assertEqual(status, 0, said)
        self.assertIn("(kept)", said)
        for name, mutate in cases:
            with self.subTest(name):
                files = kept_in_memory(run("kept"))
                mutate(files)
                status, said = check(files)
                self.assertEqual(status, 1, said)
                self.assertIn("BROKEN text-lands-once:", said)

    def test_a_failed_capture_that_holds_audio_waits_for_space_after_a_full_disk(self):
        # It lost audio to the full disk; its upload, marked incomplete,
        # waits until the disk takes the upload's file again.
        for ending, full in (("landed", DISK_FULL), ("landed", "[Logging] action=dropped reason=storage_limit count=3 "
                                                               "unit=events errorCode=28"),
                             ("kept", IN_MEMORY)):
            with self.subTest(full):
                files = failed_capture(run(ending))
                if ending == "kept":
                    kept_in_memory(files)
                    log_of(files).remove(record(IN_MEMORY))
                log_of(files).insert(1, record(full))
                status, said = check(files)
                self.assertEqual(status, 0, said)
                self.assertIn(f"diagnostic audio pending upload: {CAPTURE} (", said)
        # Its end kept from its record by the full disk: the record still
        # reads as unfinished beside the audio. Never uploaded; it expires.
        files = with_capture(run("landed"), complete=False)
        log_of(files).insert(1, record(DISK_FULL))
        status, said = check(files)
        self.assertEqual(status, 0, said)
        self.assertIn("diagnostic audio whose end the full disk kept from its record (never uploaded, kept until it "
                      f"expires): {CAPTURE}", said)
        del log_of(files)[1]
        status, said = check(files)
        self.assertEqual(status, 1, said)
        self.assertIn("BROKEN no-recording-left:", said)
        cases = [
            ("the disk never full", lambda files: None),
            ("not marked failed", lambda files: files[SPOOL + CAPTURE + ".json"].update({"failed": False})),
            ("never finished", lambda files: files[SPOOL + CAPTURE + ".json"].update({"complete": False})),
            ("already stored by the archive",
             lambda files: files.update(
                 {"service.out": f"34739\nsample hello\narchive audio bytes={CAPTURE_BYTES + 44} status=200\n"})),
        ]
        for name, mutate in cases:
            with self.subTest(name):
                files = failed_capture(run("landed"))
                if name != "the disk never full":
                    log_of(files).insert(1, record(DISK_FULL))
                mutate(files)
                status, said = check(files)
                self.assertEqual(status, 1, said)
                self.assertIn("BROKEN no-recording-left:", said)

    def test_a_finish_left_unanswered_ends_with_its_text_in_history_not_as_a_close(self):
        # The helper's own discard at the completion time-out is not the
        # user's close: the text must be kept in History, and only there.
        status, said = check(run("history"))
        self.assertEqual(status, 0, said)
        self.assertIn("(history)", said)
        for name, mutate in (("not kept in History", history_not_kept), ("pasted anyway", pasted_after_the_time_out),
                             ("its recording left", recording_left)):
            with self.subTest(name):
                files = run("history")
                mutate(files)
                status, said = check(files)
                self.assertEqual(status, 1, said)
                self.assertIn("BROKEN no-recording-left:" if mutate is recording_left else "BROKEN text-lands-once:",
                              said)

    def test_a_user_copy_made_meanwhile_is_the_clipboard_to_keep(self):
        files = run()
        files["scenario.json"]["timeline"].append({"atMs": 7800, "pasteboard": "a line the user copied"})
        files["report.json"]["pasteboard"] = [[{"type": "public.utf8-plain-text", "text": "a line the user copied"}]]
        status, said = check(files)
        self.assertEqual(status, 0, said)

    def test_a_rotated_log_is_read_whole(self):
        files = run()
        lines = log_of(files)
        files["home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl.2"] = lines[:2]
        files["home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl.1"] = lines[2:5]
        files["home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl"] = lines[5:]
        status, said = check(files)
        self.assertEqual(status, 0, said)
        # The workflow began in the oldest archive: without it, the id is
        # no dictation's.
        del files["home/Library/Logs/DezodUdividozor/DezodUdividozor.jsonl.2"]
        status, said = check(files)
        self.assertEqual(status, 1, said)
        self.assertIn("BROKEN one-attempt-id", said)

    def test_each_broken_invariant_is_named(self):
        cases = [
            ("two ids", "landed", two_ids, "one-attempt-id"),
            ("the send under another id", "landed", send_with_another_id, "one-attempt-id"),
            ("a workflow never ended", "landed", workflow_open, "one-attempt-id"),
            ("a workflow's end refused", "landed", end_refused, "one-attempt-id"),
            ("volume left low", "landed", volume_left_low, "volume-restored"),
            ("volume left low after a close", "closed", volume_left_low, "volume-restored"),
            ("a recording left", "landed", recording_left, "no-recording-left"),
            ("a recording left after a close", "closed", recording_left, "no-recording-left"),
            ("a journal beside the kept recording", "kept", journal_beside_kept, "no-recording-left"),
            ("clipboard changed", "landed", clipboard_changed, "clipboard-restored"),
            ("the user's copy lost", "landed", users_copy_lost, "clipboard-restored"),
            ("text twice", "landed", text_twice, "text-lands-once"),
            ("text lost", "landed", text_lost, "text-lands-once"),
            ("the old text lost", "landed", old_text_lost, "text-lands-once"),
            ("an unapproved offer", "kept", unapproved_offer, "text-lands-once"),
            ("a kept recording never offered", "kept", kept_without_offer, "text-lands-once"),
            ("an unreachable service told as an unverified recording", "kept", unreachable_told_as_unverified,
             "text-lands-once"),
            ("a workflow closed only by the exit", "landed", workflow_closed_by_exit, "one-attempt-id"),
            ("a workflow before the kept one closed by the exit", "kept", earlier_workflow_closed_by_exit,
             "one-attempt-id"),
            ("an audio capture left though the archive was reachable", "landed", capture_left_while_reachable,
             "no-recording-left"),
            ("an audio capture left though the stream got through again", "closed",
             capture_left_after_the_stream_got_through, "no-recording-left"),
            ("an audio capture never finished", "kept", capture_never_finished, "no-recording-left"),
            ("an empty capture beside a chunk file", "landed", empty_capture_with_a_chunk_file, "no-recording-left"),
            ("an audio capture the archive stored", "kept", capture_the_archive_stored, "no-recording-left"),
            ("an upload's temporary file left", "kept", capture_upload_left_half_done, "no-recording-left"),
            ("a chunk file without its sidecar", "kept", capture_without_sidecar, "no-recording-left"),
            ("a panel left", "landed", panel_left, "no-panel-at-rest"),
            ("transcript text in a file", "closed", transcript_in_a_file, "no-transcript-text"),
        ]
        for name, ending, mutate, invariant in cases:
            with self.subTest(name):
                files = run(ending)
                mutate(files)
                status, said = check(files)
                self.assertEqual(status, 1, said)
                self.assertIn(f"BROKEN {invariant}:", said)

    def test_a_run_that_cannot_be_read_is_told_apart_from_a_broken_one(self):
        files = run()
        del files["report.json"]
        with tempfile.TemporaryDirectory() as folder:
            write(folder, files)
            done = subprocess.run([sys.executable, CHECK, folder, TRANSCRIPT], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertNotIn("BROKEN", done.stderr)


if __name__ == "__main__":
    unittest.main()
