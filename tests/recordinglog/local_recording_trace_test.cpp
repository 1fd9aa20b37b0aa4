// The per-recording trace: incoming kinds and fields become stored rows in
// the encrypted log, numbered without reuse, with the links between events,
// the correction evidence and the trace's status; and the feedback trace
// forwards everything it is given to it.
#include <gtest/gtest.h>

#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/recording_log_fixture.h"
#include "reporting/DictationFeedback.h"
#include "support/handed_time.h"

namespace rz {
namespace {

using Fields = std::map<std::string, std::string>;
// The mixed pair of spellings is deliberate: traces are mostly built with the upper-case form,
// while stored events are looked up and compared in the lower-case form below.
const std::string kRecording = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string kLowerRecording = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// One call to append as a table row holds it: the incoming kind and its raw fields, before the
// trace renames, filters or adds anything.
struct Incoming {
  std::string kind;
  Fields fields;
};

// Gives the tests a handed clock, one shared log and a way to read stored events back. Tests whose
// cases must not see each other's events build a LogWorld of their own and pass it to storedIn.
class LocalRecordingTraceTest : public testing::Test {
 protected:
  // Every stored event of the recording, read back through the log's pages.
  static std::vector<LocalRecordingLog::Event> storedIn(test::LogWorld& in,
                                                        const std::string& recording = kLowerRecording) {
    // The flush comes before the first read so that events appended just before the call are
    // already in the pages.
    in.log->flush();
    std::vector<LocalRecordingLog::Event> events;
    int64_t after = 0;
    // The last sequence of one page is the cursor for the next, and an empty page ends the loop.
    // This relies on pages arriving in ascending sequence order. With 260 events and full pages of
    // 64, the loop reads four full pages, one of 4, then an empty one.
    for (;;) {
      auto page = in.log->page(recording, after, 64);
      if (page.empty()) return events;
      for (auto& entry : page) events.push_back(entry.event);
      after = events.back().sequence;
    }
  }
  std::vector<LocalRecordingLog::Event> stored() { return storedIn(world); }
  // The pseudonym expected for a value under kRecording. An empty operation stands for an event
  // that carried no operation field.
  static std::string id(const std::string& operation, const std::string& value) {
    return LocalRecordingTrace::identity(kRecording, operation, value);
  }

  // Declared before world, so the handed clock exists before the log is built and outlives it;
  // keep this order.
  test::HandedVirtualTime time;
  test::LogWorld world;
};

// Covers the translation of one event at a time, with no earlier event to link to. That is why the
// state row expects previous_state unknown and the cancel row expects user_intent unknown; the
// linked cases are in the later tests.
TEST_F(LocalRecordingTraceTest, KindsAndFieldsBecomeStoredRows) {
  // Words outside a known set are dropped, or become unavailable for a reason, but the event is
  // still stored. Counters are normalised or omitted: "+007" becomes "7", while "-1", an empty
  // string, "12a" and a twenty-digit number leave no field. Booleans are exact too: "true" is
  // kept, "TRUE" and "maybe" are not. Field names must match in spelling and case, so
  // serverReceivedByte and audioreceiptstatus vanish. Reasons are translated by kind: deadline
  // becomes timed_out on a connection, yet timed_out given to a cancel becomes unavailable.
  const struct {
    const char* name;
    Incoming in;
    std::string kind;
    // The complete stored map, including the fields the trace adds itself, such as trace_status.
    // An input field missing here is expected to be dropped.
    Fields fields;
  } rows[] = {
      {"stop", {"recording_stopped", {{"reason", "x"}}}, "stop",
       {{"reason", "finish_requested"}, {"trace_status", "settled"}}},
      {"pause", {"recording_paused", {{"text", "dropped"}}}, "pause", {{"trace_status", "settled"}}},
      {"state", {"recording_state", {{"state", "recording"}}}, "state",
       {{"state", "recording"}, {"previous_state", "unknown"}, {"trace_status", "settled"}}},
      {"state outside the words", {"recording_state", {{"state", "sleeping"}}}, "state", {{"trace_status", "settled"}}},
      {"action outside the words", {"user_action", {{"action", "dance"}}}, "action", {{"trace_status", "settled"}}},
      {"feedback signal", {"feedback_signal", {{"feedback_id", kRecording}}}, "action",
       {{"action", "feedback"}, {"feedback_id", kLowerRecording}, {"trace_status", "settled"}}},
      {"configuration", {"configuration", {{"source", "s02"}, {"route", "remote"}, {"mode", "chat"}, {"session", "7"}}},
       "configuration",
       {{"source", "s02"}, {"route", "remote"}, {"session_id", id("", "7")}, {"trace_status", "settled"}}},
      {"connection numbers and reasons",
       {"connection_observation",
        {{"phase", "terminal"}, {"reason", "deadline"}, {"sent_bytes", "+007"}, {"sent_chunks", "-1"},
         {"received_frames", ""}, {"processed_ms", "12a"}, {"elapsed_ms", "99999999999999999999"},
         {"audioReceiptMatched", "true"}, {"server_request_id", kRecording}, {"generation", "2"},
         {"operation", "op"}, {"secret", "words"}}},
       "connection",
       {{"source", "unknown"}, {"phase", "terminal"}, {"reason", "timed_out"},
        {"byte_accounting", "transport_accepted_not_upstream_acknowledged"}, {"sent_bytes", "7"},
        {"audioReceiptMatched", "true"}, {"generation_id", id("op", "2")}, {"server_request_id", kLowerRecording},
        {"trace_status", "settled"}}},
      {"connection with the audio delivery summary",
       {"connection_observation",
        {{"phase", "audio_receipt"}, {"serverReceivedBytes", "4096"}, {"audioReceiptStatus", "received"},
         {"serverReceivedByte", "1"}, {"audioreceiptstatus", "received"}, {"localSendDurationMilliseconds", "12"}}},
       "connection",
       {{"source", "unknown"}, {"phase", "audio_receipt"}, {"reason", "unavailable"},
        {"byte_accounting", "transport_accepted_not_upstream_acknowledged"}, {"serverReceivedBytes", "4096"},
        {"audioReceiptStatus", "received"}, {"localSendDurationMilliseconds", "12"}, {"trace_status", "settled"}}},
      {"reason words that are output words", {"recording_cancelled", {{"reason", "timed_out"}}}, "cancel",
       {{"reason", "unavailable"}, {"user_intent", "unknown"}, {"trace_status", "settled"}}},
      {"server snapshot", {"server_snapshot", {{"text", "a b"}, {"stale", "TRUE"}, {"pending", "maybe"}}}, "snapshot",
       {{"text", "a b"}, {"disposition", "received"}, {"source", "s03"}, {"accepted_source", "s03"},
        {"tail_source", "s02"}, {"trace_status", "settled"}}},
      {"feedback submitted",
       {"feedback_submitted", {{"feedback_id", "nope"}, {"category", "bad_grammar"}, {"explanation", "why"}}},
       "feedback_submitted",
       {{"category", "bad_grammar"}, {"explanation", "why"},
        {"attribution", "dictation_level_unspecified_correction"}, {"trace_status", "settled"}}},
      {"recovery", {"recovery", {{"journal", "j1"}, {"raw", "r"}}}, "recovery",
       {{"raw", "r"}, {"recovery_id", LocalRecordingTrace::opaque("j1")}, {"trace_status", "settled"}}},
      {"delivery outcome", {"delivery_outcome", {{"outcome", "observed_inserted"}}}, "delivery_outcome",
       {{"verification", "insertion_observer"}, {"external_acceptance", "unavailable"},
        {"outcome", "observed_inserted"}, {"trace_status", "settled"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new log and trace for each row keep sequence links, pending requests and the last known
    // state from leaking into the next row.
    test::LogWorld fresh;
    LocalRecordingTrace trace(kRecording, *fresh.log);
    trace.append(row.in.kind, row.in.fields);
    const auto events = storedIn(fresh);
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events.back();
    EXPECT_EQ(event.kind, row.kind);
    // Whole maps are compared, so a field that should have been dropped, such as secret in the
    // connection row, fails the test as surely as a missing one.
    EXPECT_EQ(event.fields, row.fields);
    EXPECT_EQ(event.schemaVersion, 2);
    // The trace was built with the upper-case id; the stored event carries the lower-case one.
    EXPECT_EQ(event.recording, kLowerRecording);
  }
}

// An event that is refused must not use up a number, because other events refer to these
// sequences. The test also checks that elapsed time runs from the trace's creation and that a
// cancel points back at the action before it.
TEST_F(LocalRecordingTraceTest, SequenceNumbersCountOnlyWrittenEvents) {
  LocalRecordingTrace trace(kRecording, *world.log);
  time.scheduler().advance(std::chrono::milliseconds(1234));
  // This and the next four appends store nothing: an unknown kind, a feedback id that is not a
  // UUID, an envelope of another type, a review envelope with an unusable phase, and text that is
  // not JSON. The start after them therefore gets sequence 1.
  trace.append("mystery", {{"text", "x"}});
  trace.append("feedback_signal", {{"feedback_id", "not-a-uuid"}});
  trace.append("server_review_evidence", {{"envelope", R"({"type":"draft.other"})"}});
  trace.append("server_review_evidence", {{"envelope", R"({"type":"draft.review_evidence","phase":"x"})"}});
  trace.append("server_review_evidence", {{"envelope", "not json"}});
  trace.append("recording_started", {{"session", "1"}});
  time.scheduler().advance(std::chrono::milliseconds(250));
  // Stored as sequence 2, so the cancel below names it as action_event_sequence "2" and takes
  // user_intent from its action.
  trace.append("user_action", {{"action", "send"}});
  trace.append("recording_cancelled", {{"reason", "user_discard"}});
  const auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].sequence, 1);
  EXPECT_EQ(events[0].kind, "start");
  // The 1234 ms passed before anything was stored still count, and the next event adds 250 to give
  // 1484.
  EXPECT_EQ(events[0].elapsedMilliseconds, 1234);
  EXPECT_EQ(events[0].fields.at("coverage"), "client_observed_v2");
  EXPECT_EQ(events[0].fields.at("audio_content"), "not_recorded");
  EXPECT_EQ(events[0].fields.at("trace_status"), "open");
  EXPECT_EQ(events[1].sequence, 2);
  EXPECT_EQ(events[1].elapsedMilliseconds, 1484);
  EXPECT_EQ(events[2].fields, (Fields{{"reason", "user_discard"},
                                      {"user_intent", "send"},
                                      {"action_event_sequence", "2"},
                                      {"trace_status", "settled"}}));

  // A thumbs-down for this recording only, at its own time.
  DictationFeedbackSignal other{"11111111-2222-4333-8444-555555555555", platform::WallTime{}, kLowerRecording + "x",
                                "development"};
  // The recording id has an extra "x", so this signal belongs to another recording and is ignored;
  // the count of 4 below would be 5 if it were stored.
  trace.recordFeedbackSignal(other);
  DictationFeedbackSignal mine = other;
  // The upper-case id is accepted, so signals are matched to the recording without regard to case.
  mine.recordingID = kRecording;
  // The stored timestamp is submittedAt less 978307200 seconds, not the time of the call:
  // 978307300 - 978307200 gives the 100.0 expected below.
  mine.submittedAt = platform::WallTime(std::chrono::seconds(978307200 + 100));
  trace.recordFeedbackSignal(mine);
  const auto after = stored();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].kind, "action");
  EXPECT_EQ(after[3].fields.at("feedback_id"), "11111111-2222-4333-8444-555555555555");
  EXPECT_DOUBLE_EQ(after[3].timestamp, 100.0);
}

TEST_F(LocalRecordingTraceTest, AnIdentifierKeepsItsPseudonymForItsOperationOnly) {
  // The same identifier comes back with many events, under one operation or
  // another, before and after many others: each time it is the pseudonym of
  // this recording, that operation and that value, never one remembered for
  // something else. A trace made with the lower-case id writes the same.
  for (const auto& recordingID : {kRecording, kLowerRecording}) {
    SCOPED_TRACE(recordingID);
    test::LogWorld fresh;
    LocalRecordingTrace trace(recordingID, *fresh.log);
    std::vector<std::pair<std::string, std::string>> sent;  // operation, session
    // Leaves the operation field out altogether when it is empty, and records what was sent so
    // that each stored event can be checked against its own input.
    const auto send = [&](const std::string& operation, const std::string& session) {
      Fields fields{{"route", "remote"}, {"session", session}};
      if (!operation.empty()) fields["operation"] = operation;
      trace.append("configuration", fields);
      sent.emplace_back(operation, session);
    };
    // The opening calls cover an immediate repeat, the same value under another operation, and
    // another value under the same operation. A memory keyed by value alone, or holding only the
    // last result, would go wrong here.
    send("", "7");
    send("", "7");
    send("review-1", "7");
    send("", "8");
    // 150 new values, 1000 to 1149, alternate between no operation and review-1. They push against
    // whatever the trace remembers before the two early pairs return below.
    for (int i = 0; i < 150; ++i) send(i % 2 ? "review-1" : "", std::to_string(1000 + i));
    send("review-1", "7");
    send("", "7");
    const auto events = storedIn(fresh);
    // Every send must have produced one event, since the loop below pairs them by index.
    ASSERT_EQ(events.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(events[i].fields.at("session_id"), id(sent[i].first, sent[i].second)) << "event " << i;
    // Without this, an identity that ignored the operation would satisfy the loop above.
    EXPECT_NE(id("", "7"), id("review-1", "7"));
  }
}

// A text is compared with the previous one of its source and session: "hello world" extends
// "hello", while "yellow" does not extend "hello world" and is a revision. The first text of a
// session counts as an extension, so "other" in session 2 is one too. The revision count, however,
// runs on across sessions and reaches 4.
TEST_F(LocalRecordingTraceTest, RecognitionDeltasAndPresentationLinks) {
  LocalRecordingTrace trace(kRecording, *world.log);
  trace.append("recognition_revision", {{"text", "hello", }, {"source", "s02"}, {"session", "1"}});
  trace.append("recognition_revision", {{"text", "hello world"}, {"source", "s02"}, {"session", "1"}});
  trace.append("recognition_revision", {{"text", "yellow"}, {"source", "s02"}, {"session", "1"}});
  trace.append("recognition_revision", {{"text", "other"}, {"source", "s02"}, {"session", "2"}});
  {
    // While this scope is alive, its origin overrides what the event says: source s01 becomes s02
    // and reason restore becomes source_update. The braces matter, because the presentation after
    // them must see no origin.
    LocalRecordingTrace::PresentationOriginScope origin(
        LocalRecordingTrace::PresentationOrigin{LocalRecordingSource::primaryRecognizer, "source_update", "r9"});
    trace.append("presentation", {{"text", "yellow"}, {"source", "s01"}, {"reason", "restore"}});
  }
  // With the scope gone and no source given, the source is unknown. The event still links to the
  // previous presentation, sequence 5.
  trace.append("presentation", {{"text", "yellow!"}, {"presentation_revision", "r9"}});
  const auto events = stored();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].fields.at("text_delta"), "prefix_extension");
  EXPECT_EQ(events[1].fields.at("text_delta"), "prefix_extension");
  EXPECT_EQ(events[2].fields.at("text_delta"), "revision");
  EXPECT_EQ(events[3].fields.at("text_delta"), "prefix_extension");
  EXPECT_EQ(events[3].fields.at("source_revision"), "4");
  // No earlier event carried revision r9, so the cause keeps its pseudonym but its resolution is
  // unavailable. The latest recognition, sequence 4, is linked regardless.
  EXPECT_EQ(events[4].fields, (Fields{{"text", "yellow"},
                                      {"source", "s02"},
                                      {"reason", "source_update"},
                                      {"observation", "selected_for_presentation"},
                                      {"latest_source_event_sequence", "4"},
                                      {"cause_revision_id", LocalRecordingTrace::opaque(kRecording + ":r9")},
                                      {"cause_resolution", "unavailable"},
                                      {"trace_status", "settled"}}));
  EXPECT_EQ(events[5].fields.at("previous_display_sequence"), "5");
  // The same pseudonym as cause_revision_id above, so a reader can join a cause to the event that
  // carries its revision.
  EXPECT_EQ(events[5].fields.at("revision_key_id"), LocalRecordingTrace::opaque(kRecording + ":r9"));
  EXPECT_EQ(events[5].fields.at("source"), "unknown");
}

// Revision i is stored as sequence i + 1, so revisions 0 to 256 occupy sequences 1 to 257. That is
// one more than is remembered, and only revision 0 is forgotten.
TEST_F(LocalRecordingTraceTest, OnlyTheNewest256RevisionsAreRemembered) {
  LocalRecordingTrace trace(kRecording, *world.log);
  for (int i = 0; i < 257; ++i) trace.append("recording_paused", {{"presentation_revision", std::to_string(i)}});
  // Probes the evicted revision, the oldest one kept and the newest. The presentations carry no
  // revision of their own, so probing does not evict further entries.
  for (const char* revision : {"0", "1", "256"}) {
    LocalRecordingTrace::PresentationOriginScope origin(
        LocalRecordingTrace::PresentationOrigin{LocalRecordingSource::correction, "accepted", revision});
    trace.append("presentation", {});
  }
  const auto events = stored();
  ASSERT_EQ(events.size(), 260u);
  EXPECT_EQ(events[257].fields.at("cause_resolution"), "unavailable");  // the oldest, evicted
  EXPECT_EQ(events[258].fields.at("cause_event_sequence"), "2");
  EXPECT_EQ(events[259].fields.at("cause_event_sequence"), "257");
}

// A trace settles only when the recording has ended and no correction or delivery is outstanding.
// The first half follows one request and one delivery to their ends; the second shows what a
// cancel does to pending requests.
TEST_F(LocalRecordingTraceTest, CorrectionRequestsAndDeliveriesKeepTheTraceOpen) {
  LocalRecordingTrace trace(kRecording, *world.log);
  trace.append("recording_started", {});
  trace.append("correction_input", {{"request", "a"}, {"body", R"({"input":{"previously_reviewed_text":"x"}})"}});
  // The gap between the request and its decision, as no other time passes; it comes back as
  // client_observed_duration_ms "300".
  time.scheduler().advance(std::chrono::milliseconds(300));
  // The recording ends while request a is undecided, so this event lists it as unfinished and the
  // trace stays open until the decision below.
  trace.append("terminal_callback", {{"text", "final words"}});
  trace.append("review_decision", {{"request", "a"}, {"accepted", "true"}, {"reason", "accepted"}});
  trace.append("delivery_requested", {{"text", "final words"}, {"request", "d1"}});
  trace.append("delivery_outcome", {{"request", "d1"}, {"outcome", "observed_inserted"}});
  const auto events = stored();
  ASSERT_EQ(events.size(), 6u);
  const auto request = id("", "a");
  EXPECT_EQ(events[1].fields.at("trace_status"), "open");
  EXPECT_EQ(events[1].fields.at("attempt"), "0");
  // The attempt id is derived from the request's pseudonym and the attempt number, so a repair of
  // the same request would get a different one.
  EXPECT_EQ(events[1].fields.at("attempt_id"), LocalRecordingTrace::opaque(request + ":0"));
  EXPECT_EQ(events[2].fields.at("evidence_status"), "decisions_not_observed_at_boundary");
  EXPECT_EQ(events[2].fields.at("unfinished_request_ids"), request);
  EXPECT_EQ(events[2].fields.at("trace_status"), "open");
  EXPECT_EQ(events[3].fields.at("client_observed_duration_ms"), "300");
  // The decision itself carries no baseline or attempt; the trace copies both from the request it
  // answers.
  EXPECT_EQ(events[3].fields.at("baseline_id"), events[1].fields.at("baseline_id"));
  EXPECT_EQ(events[3].fields.at("attempt_id"), events[1].fields.at("attempt_id"));
  EXPECT_EQ(events[3].fields.at("trace_status"), "settled");
  EXPECT_EQ(events[4].fields.at("trace_status"), "open");  // delivery unconfirmed
  EXPECT_EQ(events[5].fields.at("trace_status"), "settled");

  // A cancel with two requests pending retires them; later inputs are marked.
  LocalRecordingTrace second("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D", *world.log);
  second.append("recording_started", {});
  // Request b is sent before a so that the order of the list checked below cannot be mistaken for
  // arrival order.
  second.append("correction_input", {{"request", "b"}});
  // No request zz was made, so cancelling it must leave b pending, and zz must not appear in the
  // cancel's list.
  second.append("review_cancelled", {{"request", "zz"}});
  second.append("correction_input", {{"request", "a"}});
  second.append("recording_cancelled", {{"reason", "user_discard"}});
  second.append("terminal_callback", {{"text", "t"}});
  // Arrives after the cancel, so it is stored but marked as retired and does not reopen the trace.
  second.append("correction_input", {{"request", "c"}});
  // A reply without a body has no candidate to record. That gap in the evidence is what leaves the
  // trace open at the last event, even though nothing is pending.
  second.append("correction_reply", {{"request", "c"}});
  second.append("user_action", {{"action", "send"}});
  const auto other = storedIn(world, "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");
  ASSERT_EQ(other.size(), 9u);
  // Pseudonyms depend on the recording, so the fixture's id helper, bound to kRecording, cannot be
  // used for this second trace.
  const auto ida = LocalRecordingTrace::identity("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D", "", "a");
  const auto idb = LocalRecordingTrace::identity("0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D", "", "b");
  // The list is sorted by pseudonym. Which of the two sorts first is not evident from "a" and "b",
  // hence min and max.
  EXPECT_EQ(other[4].fields.at("unfinished_request_ids"), std::min(ida, idb) + "," + std::max(ida, idb));
  EXPECT_EQ(other[4].fields.at("disposition"), "client_work_retired");
  EXPECT_EQ(other[4].fields.at("evidence_status"), "provider_outcome_unobserved");
  // The cancel has already retired both requests, so the terminal event has none left to report.
  EXPECT_FALSE(other[5].fields.contains("unfinished_request_ids"));
  EXPECT_EQ(other[6].fields.at("disposition"), "client_work_retired");
  EXPECT_EQ(other[6].fields.at("trace_status"), "settled");
  EXPECT_EQ(other[7].fields.at("evidence_status"), "unparseable_candidate_omitted");
  EXPECT_EQ(other[8].fields.at("trace_status"), "open");  // unusable evidence: open for good
}

// Each row feeds one JSON body or envelope. Unreadable bodies still produce an event, with
// evidence_status telling what is missing.
TEST_F(LocalRecordingTraceTest, CorrectionBodiesAreParsed) {
  // A choice's content is itself JSON and is parsed again to reach "inner". Lists are stored as
  // JSON text with "/" escaped, while plain text such as "A/b" is kept as it is. Correction ids
  // become pseudonyms, and members of the wrong type, such as startWord given as "2", are left
  // out. Without an attempt field, an input counts as attempt 0 and a repair as 1; a reply with
  // attempt 1 is a repair, one without is a proposal.
  const struct {
    const char* name;
    Incoming in;
    // Must not name any field erased below, or the comparison would fail.
    Fields expected;  // the fields besides request tracking and status
  } rows[] = {
      {"reply without body", {"correction_reply", {}},
       {{"evidence_status", "unparseable_candidate_omitted"}, {"candidate_stage", "proposal"}}},
      {"reply that is an array", {"correction_reply", {{"body", "[1]"}, {"attempt", "1"}}},
       {{"evidence_status", "unparseable_candidate_omitted"}, {"candidate_stage", "repair"}, {"attempt", "1"}}},
      {"rewritten text wins", {"correction_reply", {{"body", R"({"rewritten_text":"A/b","transcript":"T"})"}}},
       {{"candidate", "A/b"}, {"candidate_stage", "proposal"}}},
      {"a choice's content", {"correction_reply",
        {{"body", R"({"choices":[{"message":{"content":"{\"rewritten_text\":\"inner\"}"}}]})"}}},
       {{"candidate", "inner"}, {"candidate_stage", "proposal"}}},
      {"spoken corrections only",
       {"correction_reply",
        {{"body", R"({"spoken_corrections":[{"replacement":"b","original":"a","score":1,"evidence":3,"x":"y"}]})"}}},
       {{"proposed_edits", R"([{"original":"a","replacement":"b"}])"}, {"candidate_stage", "proposal"}}},
      {"no text and no corrections", {"correction_reply", {{"body", R"({"other":1})"}}},
       {{"evidence_status", "candidate_text_unavailable"}, {"candidate_stage", "proposal"}}},
      {"repair input with its own attempt",
       {"repair_input", {{"attempt", "3"}, {"body", R"({"input":{"previously_reviewed_text":"d","new_completed_speech":"f",)"
                                                    R"("protected_corrections":[{"id":"p1","startWord":"2","words":["a/b"]}],)"
                                                    R"("partial_history":["x","y/z"]},"rejected_candidate":"c"})"}}},
       {{"draft", "d"}, {"fresh_speech", "f"}, {"attempt", "3"}, {"prior_candidate", "c"},
        {"prior_edits", R"([{"id":")" + LocalRecordingTrace::opaque("p1") + R"(","words":["a\/b"]}])"},
        {"recognition_history", R"(["x","y\/z"])"}}},
      {"input without segments reads the input itself",
       {"correction_input",
        {{"body", R"({"input":{"dictation_segments_to_edit":"text","previously_reviewed_text":"d","primary_evidence":"p"}})"}}},
       {{"draft", "d"}, {"recognition", "p"}, {"attempt", "0"}}},
      {"repair input without attempt", {"repair_input", {}}, {{"attempt", "1"}}},
      {"service review started",
       {"server_review_evidence", {{"envelope", R"({"type":"draft.review","phase":"started","model_revision":"m 1"})"}}},
       {{"decision", "started"}, {"reason", "unavailable"}}},
      {"service review failed",
       {"server_review_evidence", {{"envelope", R"({"type":"draft.review","phase":"failed","reason":"deadline"})"}}},
       {{"decision", "rejected"}, {"reason", "timed_out"}}},
      {"service review accepted",
       {"server_review_evidence",
        {{"envelope", R"({"type":"draft.review","phase":"accepted","prompt_revision":"p-1.2","epoch":"e"})"}}},
       {{"decision", "accepted"}, {"reason", "accepted"}, {"prompt_revision", "p-1.2"},
        {"correction_revision_id", LocalRecordingTrace::opaque("p-1.2")},
        {"epoch_id", LocalRecordingTrace::opaque("e")}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogWorld fresh;
    LocalRecordingTrace trace(kRecording, *fresh.log);
    trace.append(row.in.kind, row.in.fields);
    const auto events = storedIn(fresh);
    ASSERT_EQ(events.size(), 1u);
    auto fields = events.back().fields;
    // Checked on the copy for each row before source is erased. A missing source reads as an empty
    // string here and fails the comparison instead of throwing.
    EXPECT_EQ(fields["source"], "s03");
    // These depend on request tracking rather than on the parsed body. Erasing a key that a row
    // lacks does nothing, so one list serves all the rows.
    for (const char* tracking : {"source", "trace_status", "attempt_id", "baseline_id", "request_id", "disposition"}) {
      fields.erase(tracking);
    }
    EXPECT_EQ(fields, row.expected);
  }
}

TEST_F(LocalRecordingTraceTest, TheFeedbackTraceForwardsEveryEvent) {
  auto local = std::make_shared<LocalRecordingTrace>(kRecording, *world.log);
  DictationFeedbackTrace trace(1, local);  // too small to keep anything itself
  trace.append("recording_started", {{"session", "3"}});
  // The operation passed beside the fields is used because the fields name none, giving the
  // pseudonym for op-1. In the next call the fields say "mine", and that takes precedence.
  trace.append("review_cancelled", {{"request", "a"}}, std::string("op-1"));
  trace.append("review_cancelled", {{"request", "a"}, {"operation", "mine"}}, std::string("op-1"));
  // All three events count as dropped by the feedback trace's own buffer, yet all three are in the
  // log below: forwarding does not depend on the buffer having room.
  EXPECT_EQ(trace.snapshot().droppedEventCount, 3);
  const auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields.at("session_id"), id("", "3"));
  EXPECT_EQ(events[1].fields.at("request_id"), id("op-1", "a"));
  EXPECT_EQ(events[2].fields.at("request_id"), id("mine", "a"));
}

}  // namespace
}  // namespace rz
