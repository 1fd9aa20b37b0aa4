// The feedback publisher over a host of the test's own: speech evidence from
// the microphone's levels, the traces it keeps from one recording to the
// next, and the texts it presents for their destination, traces and hands
// to the owner and the event history.

#include "dictation/DictationFeedbackPublisher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "foundation/captured_diagnostics.h"
#include "reporting/DictationFeedback.h"
#include "support/temp_home.h"

namespace rz {
namespace {

// Kinds come back in the order the trace holds them, so comparing against a list checks the
// sequence and also that nothing extra was written.
std::vector<std::string> kinds(DictationFeedbackTrace& trace) {
  std::vector<std::string> names;
  for (const auto& event : trace.snapshot().events) names.push_back(event.kind);
  return names;
}

// An empty result means no event of that kind. Callers that read element 0 rely on a check made
// just before, either of the size or of the list of kinds, because indexing an empty vector is
// undefined.
std::vector<DictationFeedbackTraceEvent> eventsOf(DictationFeedbackTrace& trace, const std::string& kind) {
  std::vector<DictationFeedbackTraceEvent> matching;
  for (auto& event : trace.snapshot().events)
    if (event.kind == kind) matching.push_back({event.kind, event.fields});  // when is not compared
  return matching;
}

// The session and owner as the publisher sees them.
class Owner final : public DictationFeedbackPublisher::Host {
 public:
  // Levels are published with a session number, and the publisher drops those that differ from
  // this one. A test makes a stale level by adding 1 to it.
  uint64_t currentSessionID() const override { return session; }
  TranscriptDestination destination() const override { return where; }
  void audioLevel(double level) override { levels.push_back(level); }
  // The origin is read during the call because it is in force only while the publisher presents
  // the text; afterwards it would be gone. Entry n of `origins` belongs to entry n of `partials`
  // only as long as a test does not clear one of the two lists.
  void partialTranscript(const std::string& presented) override {
    partials.push_back(presented);
    origins.push_back(LocalRecordingTrace::presentationOrigin());
  }
  void finalTranscript(const std::string& presented) override { finals.push_back(presented); }

  uint64_t session = 3;
  TranscriptDestination where = TranscriptDestination::prose;
  std::vector<double> levels;
  std::vector<std::string> partials;
  std::vector<std::optional<LocalRecordingTrace::PresentationOrigin>> origins;
  std::vector<std::string> finals;
};

// Members are built in this order and destroyed in reverse. The diagnostics are captured before
// the publisher exists, and the owner, which the publisher is given as its host, outlives it.
class FeedbackPublisherTest : public ::testing::Test {
 protected:
  test::CapturedDiagnostics diagnostics;
  Owner owner;
  DictationFeedbackPublisher publisher{owner};
};

TEST_F(FeedbackPublisherTest, AFreshPublisherHasAnEmptyTraceAndNothingBeforeIt) {
  // Fatal on purpose, since the next line dereferences the trace.
  ASSERT_NE(publisher.trace(), nullptr);
  EXPECT_TRUE(publisher.trace()->snapshot().events.empty());
  EXPECT_EQ(publisher.previousTrace(), nullptr);
  EXPECT_EQ(publisher.traceForResumedOriginal(), nullptr);
  EXPECT_EQ(publisher.shownPartial(), "");
}

TEST_F(FeedbackPublisherTest, SpeechEvidenceIsWrittenOncePerTraceFromTheThreshold) {
  // None of these may count as speech. 0.179 sits just under the threshold of 0.18, and NaN makes
  // every comparison false, so a check that rejects only `level < threshold` would let it through.
  for (double level : {0.0, 0.179, -1.0, std::nan("")}) publisher.publishAudioLevel(level, owner.session);
  EXPECT_TRUE(eventsOf(*publisher.trace(), "speech_evidence").empty());
  // 0.18 itself already counts as speech. Three qualifying levels still leave a single event,
  // because the evidence is written once for a trace.
  for (double level : {0.18, 0.9, 1.0}) publisher.publishAudioLevel(level, owner.session);
  // A stale session's level: dropped, the owner hears nothing of it.
  publisher.publishAudioLevel(1.0, owner.session + 1);
  EXPECT_EQ(eventsOf(*publisher.trace(), "speech_evidence").size(), 1u);
  // The event records only that the threshold was reached, not the level that did it.
  EXPECT_EQ(eventsOf(*publisher.trace(), "speech_evidence")[0].fields,
            (std::map<std::string, std::string>{{"above_threshold", "true"}}));
  // Four quiet levels and three loud ones make 7. The owner hears levels below the threshold too,
  // and the stale eighth is missing.
  ASSERT_EQ(owner.levels.size(), 7u);
  EXPECT_EQ(owner.levels[1], 0.179);

  // The trace that heard speech becomes the previous one; a quiet one does not.
  auto loud = publisher.trace();
  // The current trace holds speech evidence by now, so starting a recording moves it to the
  // previous slot and puts a new one in its place.
  publisher.beginRecordingTrace();
  EXPECT_EQ(publisher.previousTrace(), loud);
  EXPECT_NE(publisher.trace(), loud);
  // The trace being replaced here heard nothing. Moving it regardless would push the useful loud
  // trace out of the previous slot.
  publisher.beginRecordingTrace();
  EXPECT_EQ(publisher.previousTrace(), loud);
}

// The adopted trace stays out of the previous slot while it is current. It moves there like any
// other trace that heard speech once the following recording begins.
TEST_F(FeedbackPublisherTest, AResumedOriginalTraceIsAdoptedAndNeverMadePrevious) {
  auto original = std::make_shared<DictationFeedbackTrace>(DictationFeedbackPublisher::kTraceMaximumBytes, nullptr);
  // This only sets the trace aside. The next beginRecordingTrace takes it instead of making a new
  // one and empties the slot, so a later recording cannot adopt it a second time.
  publisher.setTraceForResumedOriginal(original);
  publisher.beginRecordingTrace();
  EXPECT_EQ(publisher.trace(), original);
  EXPECT_FALSE(publisher.traceForResumedOriginal()) << "taken once";
  // Speech evidence makes the trace eligible for the previous slot. Without it, the check after
  // the reassignment would hold for any quiet trace and prove nothing.
  publisher.publishAudioLevel(0.5, owner.session);
  // Assigning the same trace again keeps it out of the previous slot.
  publisher.setTrace(original);
  EXPECT_FALSE(publisher.previousTrace());
  publisher.beginRecordingTrace();
  EXPECT_EQ(publisher.previousTrace(), original);
  EXPECT_NE(publisher.trace(), original) << "the next recording starts a fresh trace";
}

TEST_F(FeedbackPublisherTest, TextIsPresentedForItsDestination) {
  struct Case {
    TranscriptDestination destination;
    std::string text;
    std::string presented;
    // The removed count as the event spells it; nullopt means that the text passes unchanged and
    // no formatting event is written.
    std::optional<std::string> removed;
  };
  // The search rows lose closing punctuation and surrounding white space, but the bytes before it
  // stay whole: the two bytes of an accented letter survive, and so do \xFF\xFE, which are not
  // valid UTF-8. The prose row keeps its full stop.
  for (const auto& c : std::vector<Case>{
           {TranscriptDestination::search, "weather today?", "weather today", "1"},
           {TranscriptDestination::search, "  what is this?!… \n", "what is this", "7"},
           {TranscriptDestination::search, "plain words", "plain words", std::nullopt},
           {TranscriptDestination::search, "caf\xC3\xA9.", "caf\xC3\xA9", "1"},
           {TranscriptDestination::search, "bad \xFF\xFE.", "bad \xFF\xFE", "1"},
           {TranscriptDestination::prose, "Hello there.", "Hello there.", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    owner.where = c.destination;
    owner.partials.clear();
    // A fresh trace for each row, so that the kinds compared below are those of this row alone.
    publisher.beginRecordingTrace();
    publisher.publishObservedPartial(c.text, LocalRecordingSource::unknown, "provider_partial");
    EXPECT_EQ(owner.partials, std::vector<std::string>{c.presented});
    EXPECT_EQ(publisher.shownPartial(), c.presented);
    auto& trace = *publisher.trace();
    if (c.removed) {
      // Formatting is recorded ahead of the presentation, which then carries the already shortened
      // text.
      EXPECT_EQ(kinds(trace), (std::vector<std::string>{"destination_formatting", "presentation"}));
      EXPECT_EQ(eventsOf(trace, "destination_formatting")[0].fields,
                (std::map<std::string, std::string>{{"action", "removed_search_suffix"},
                                                    {"destination", "search"},
                                                    {"phase", "partial"},
                                                    {"removed", *c.removed}}));
    } else {
      EXPECT_EQ(kinds(trace), std::vector<std::string>{"presentation"});
    }
    EXPECT_EQ(eventsOf(trace, "presentation")[0].fields.at("text"), c.presented);
  }
  // Four of the six rows lose something. The capture runs across all rows, so entry 0 belongs to
  // the first, where one question mark was removed.
  EXPECT_EQ(diagnostics.messages("[TranscriptPunctuation]").size(), 4u);
  EXPECT_EQ(diagnostics.messages("[TranscriptPunctuation]")[0],
            "[TranscriptPunctuation] destination=search phase=partial action=removed_search_suffix removed=1");
  // A new recording has shown nothing yet.
  publisher.beginRecordingTrace();
  // Without this reset the last row's "Hello there." would still count as shown in the new
  // recording.
  EXPECT_EQ(publisher.shownPartial(), "");
}

TEST_F(FeedbackPublisherTest, AFullTraceDropsAndCountsWhatNoLongerFits) {
  // Room for one small entry (compressed, plus its overhead) only.
  publisher.setTrace(std::make_shared<DictationFeedbackTrace>(256, nullptr));
  // 1 << 20 is 1,048,576 letters. A run of one letter compresses very well, so the text has to be
  // this long to exceed 256 bytes even after compression.
  const std::string huge(1 << 20, 'a');
  publisher.publishObservedPartial("ok", std::nullopt, "provider_partial");
  publisher.publishObservedPartial(huge + ".", std::nullopt, "provider_partial");
  publisher.publishObservedFinal(huge);
  // The owner still hears every text in full.
  ASSERT_EQ(owner.partials.size(), 2u);
  // The destination is prose by default, so the full stop stays and the length is that of `huge`
  // plus 1.
  EXPECT_EQ(owner.partials[1].size(), huge.size() + 1);
  EXPECT_EQ(owner.finals, std::vector<std::string>{huge});
  const auto snapshot = publisher.trace()->snapshot();
  // The trace keeps the entry that came first and turns the later ones away; it does not evict old
  // entries to make room. The oversized partial and the oversized final give the count of 2.
  ASSERT_EQ(snapshot.events.size(), 1u);
  EXPECT_EQ(snapshot.events[0].fields.at("text"), "ok");
  EXPECT_EQ(snapshot.droppedEventCount, 2);
}

TEST_F(FeedbackPublisherTest, APartialWithASourceIsPresentedInsideItsOrigin) {
  using Origin = LocalRecordingTrace::PresentationOrigin;
  const Origin outer{LocalRecordingSource::user, "outer", std::string("r1")};
  {
    LocalRecordingTrace::PresentationOriginScope scope(outer);
    // A source makes the publisher set an origin of its own for the call, hiding `outer`. Without
    // a source, as in the next call, the surrounding origin stays in force.
    publisher.publishObservedPartial("one", LocalRecordingSource::primaryRecognizer, "provider_partial");
    publisher.publishObservedPartial("two", std::nullopt, "provider_partial");
    // The publisher's own origin ended with its call, and the outer one is back.
    EXPECT_EQ(LocalRecordingTrace::presentationOrigin(), std::optional<Origin>(outer));
  }
  publisher.publishObservedPartial("three", std::nullopt, "provider_partial");
  EXPECT_EQ(owner.origins, (std::vector<std::optional<Origin>>{
                               Origin{LocalRecordingSource::primaryRecognizer, "provider_partial", std::nullopt},
                               outer, std::nullopt}));
}

// A history that keeps the dictated text it is handed.
class FakeHistory final : public DiagnosticHistorySink {
 public:
  bool unavailableLocked() const override { return false; }
  std::string appSessionID() const override { return "app-session"; }
  void append(const DiagnosticEvent&, PersistentDiagnosticLog&) override {}
  void appendExternal(const DiagnosticEvent&) override {}
  // The text arrives as a callback to be evaluated later. This sink runs it at once, so the test
  // can read the result without flushing a queue. `at` throws if the event carries no phase.
  void enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog&,
                   std::function<HistoryTextValues()> values) override {
    const HistoryTextValues value = values();
    texts.push_back(source.metadata.at("phase") + ":" + value.text);
    textKinds.push_back(value.kind);
  }
  // Completes immediately, so nothing that waits for a checkpoint hangs; an empty completion is
  // allowed.
  void checkpoint(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::vector<std::string> texts;
  std::vector<HistoryTextKind> textKinds;
};

TEST_F(FeedbackPublisherTest, PartialsAndFinalsReachTheEventHistoryAsDictatedText) {
  auto history = std::make_shared<FakeHistory>();
  test::TempDir dir{"rz-publishing-history"};
  Diagnostics withHistory(std::make_shared<PersistentDiagnosticLog>(dir.path() / "logs"),
                          [history] { return std::shared_ptr<DiagnosticHistorySink>(history); }, [] { return false; });
  // The shared instance is now a pointer to a local object. It has to be unset before that object
  // goes out of scope, which is why the checks, with their early-returning ASSERT, come after the
  // reset.
  Diagnostics::setSharedForTesting(&withHistory);
  owner.where = TranscriptDestination::search;
  publisher.publishObservedPartial("find flights", LocalRecordingSource::unknown, "provider_partial");
  publisher.publishObservedFinal("find flights to Oslo.");
  // A session that already ended writes its final into its own trace.
  auto ended = std::make_shared<DictationFeedbackTrace>(DictationFeedbackPublisher::kTraceMaximumBytes, nullptr);
  // The trace is passed explicitly, so the current recording's trace must not receive these words.
  // The owner and the history still do.
  publisher.publishFinal("late words", ended);
  Diagnostics::setSharedForTesting(nullptr);

  // The history gets the text as presented: the search destination has already taken the full stop
  // off "Oslo.".
  EXPECT_EQ(history->texts,
            (std::vector<std::string>{"partial:find flights", "final:find flights to Oslo", "final:late words"}));
  EXPECT_EQ(history->textKinds, (std::vector<HistoryTextKind>{HistoryTextKind::partial, HistoryTextKind::final,
                                                              HistoryTextKind::final}));
  EXPECT_EQ(owner.finals, (std::vector<std::string>{"find flights to Oslo", "late words"}));
  const auto terminal = eventsOf(*publisher.trace(), "terminal_callback");
  // Exactly one, although two finals were published: the late one went to `ended`.
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_EQ(terminal[0].fields.at("text"), "find flights to Oslo");
  ASSERT_EQ(eventsOf(*ended, "terminal_callback").size(), 1u);
  EXPECT_EQ(eventsOf(*ended, "terminal_callback")[0].fields.at("text"), "late words");
}

}  // namespace
}  // namespace rz
