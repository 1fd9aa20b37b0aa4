// The per-dictation feedback trace: the terminal flag and frozen snapshots,
// which events count as dictated input, and the wait for the final snapshot
// on the virtual clock, also as a category report takes it when delivered.
#include <gtest/gtest.h>

#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "reporting/DictationFeedbackReportTrace.h"
#include "support/handed_time.h"

namespace rz {
namespace {

using Fields = std::map<std::string, std::string>;

TEST(DictationFeedbackTrace, SnapshotsAreFrozenWhenTaken) {
  test::HandedVirtualTime time;
  DictationFeedbackTrace trace(1 << 20, nullptr);
  trace.append("recording_started", {{"session", "1"}});
  trace.append("terminal_callback", {{"text", "hello there"}});
  auto frozen = trace.frozenSnapshot();
  trace.append("recording_started", {});
  trace.append("presentation", {{"text", "later"}});
  auto early = frozen();  // run after the later appends
  ASSERT_EQ(early.events.size(), 2u);
  EXPECT_EQ(early.events[1].kind, "terminal_callback");
  EXPECT_EQ(early.events[1].fields, (Fields{{"text", "hello there"}}));
  EXPECT_TRUE(early.originalTerminalObserved);
  auto late = trace.snapshot();
  EXPECT_EQ(late.events.size(), 4u);
  EXPECT_FALSE(late.originalTerminalObserved);  // a new recording began
  EXPECT_EQ(late.droppedEventCount, 0);
}

TEST(DictationFeedbackTrace, TheBudgetKeepsTheSameEventsWhetherSnapshotsComeEarlyOrLate) {
  // Incompressible texts fill the budget part way through, after more than
  // the trace gathers before compressing; short ones still fit after that.
  test::HandedVirtualTime time;
  auto textOf = [](int i) {
    if (i % 3 != 0) return "ok " + std::to_string(i);
    std::string noise;
    uint32_t state = static_cast<uint32_t>(i) + 1;
    for (int c = 0; c < 3000; ++c) {
      state = state * 1664525u + 1013904223u;
      noise += static_cast<char>(state >> 24);
    }
    return noise;
  };
  auto run = [&](int snapshotEvery) {
    DictationFeedbackTrace trace(150'000, nullptr);
    for (int i = 0; i < 200; ++i) {
      trace.append("presentation", {{"text", textOf(i)}, {"n", std::to_string(i)}});
      if (snapshotEvery && i % snapshotEvery == 0) (void)trace.snapshot();
    }
    return trace.snapshot();
  };
  const auto late = run(0);
  const auto early = run(7);
  EXPECT_GT(late.droppedEventCount, 0);
  ASSERT_FALSE(late.events.empty());
  int firstDropped = 0;
  while (firstDropped < static_cast<int>(late.events.size()) &&
         late.events[firstDropped].fields.at("n") == std::to_string(firstDropped))
    ++firstDropped;
  EXPECT_GT(std::stoi(late.events.back().fields.at("n")), firstDropped)
      << "a short event still fits once a long one did not";
  EXPECT_EQ(early.droppedEventCount, late.droppedEventCount);
  EXPECT_EQ(early.events, late.events);
  int previous = -1;
  for (const auto& event : late.events) {
    const int n = std::stoi(event.fields.at("n"));
    EXPECT_GT(n, previous) << "kept in the order appended";
    EXPECT_EQ(event.fields.at("text"), textOf(n));
    previous = n;
  }
  EXPECT_EQ(static_cast<int64_t>(late.events.size()) + late.droppedEventCount, 200);
}

TEST(DictationFeedbackTrace, EventsOfEverySizeComeBackAsStoredAndRepetitionStaysSmall) {
  // Each event is compressed with state sized to it: sizes around the
  // smallest window, past the largest, and bytes that are not UTF-8.
  test::HandedVirtualTime time;
  std::string noise;
  uint32_t state = 7;
  for (int i = 0; i < 70000; ++i) {
    state = state * 1664525u + 1013904223u;
    noise += static_cast<char>(state >> 24);
  }
  const std::string texts[] = {"", "a", std::string(300, 'b'), std::string(511, 'c'), std::string(513, 'd'),
                               noise.substr(0, 5000), noise, std::string(200000, 'e') + noise.substr(0, 40000)};
  DictationFeedbackTrace trace(64 << 20, nullptr);
  for (const auto& text : texts) trace.append("presentation", {{"text", text}});
  const auto snapshot = trace.snapshot();
  ASSERT_EQ(snapshot.events.size(), std::size(texts));
  EXPECT_EQ(snapshot.droppedEventCount, 0);
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(snapshot.events[i].fields, (Fields{{"text", texts[i]}})) << "event " << i;
  // The budget counts compressed bytes: 100,000 repeated bytes still fit
  // a small one.
  DictationFeedbackTrace small(2048, nullptr);
  small.append("presentation", {{"text", std::string(100000, 'f')}});
  EXPECT_EQ(small.snapshot().events.size(), 1u);
}

TEST(DictationFeedbackTrace, EventsComeBackWhateverSizesCameBeforeThem) {
  // A trace keeps its small events' compression state from one event to
  // the next: sizes that go up and down, repeat, and cross the largest kept
  // size each come back exactly, none dropped, and so do those of two
  // traces appended in turn.
  test::HandedVirtualTime time;
  const std::vector<std::size_t> sizes = {300, 300, 2000, 40, 3000, 300, 6000, 2000, 40, 300, 100000, 300, 4096, 4097};
  std::vector<std::string> texts;
  for (const auto size : sizes) {
    std::string text;
    for (std::size_t j = 0; text.size() < size; ++j) text += std::to_string(j * 7919 % 1000) + " words ";
    text.resize(size);
    texts.push_back(text);
  }
  DictationFeedbackTrace first(64 << 20, nullptr);
  DictationFeedbackTrace second(64 << 20, nullptr);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    first.append("presentation", {{"text", texts[i]}});
    second.append("presentation", {{"text", texts[texts.size() - 1 - i]}});
  }
  for (auto* trace : {&first, &second}) {
    const auto snapshot = trace->snapshot();
    ASSERT_EQ(snapshot.events.size(), texts.size());
    EXPECT_EQ(snapshot.droppedEventCount, 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& text = trace == &first ? texts[i] : texts[texts.size() - 1 - i];
      EXPECT_EQ(snapshot.events[i].fields, (Fields{{"text", text}})) << "event " << i;
    }
  }
}

TEST(DictationFeedbackTrace, EventsOfOneKindComeBackWithTheirOwnFields) {
  // Events of one kind follow each other with the same names and new
  // values, with names added, dropped or renamed, with long texts turning
  // short, between other kinds and past many kinds: each comes back with
  // exactly its own kind and fields.
  test::HandedVirtualTime time;
  const std::string longText(20000, 'w');
  std::vector<std::pair<std::string, Fields>> events = {
      {"connection_observation", {{"phase", "progress"}, {"sent_bytes", "10"}}},
      {"connection_observation", {{"phase", "audio_receipt"}, {"sent_bytes", "2000"}}},
      {"recognition_revision", {{"text", "hello"}, {"source", "s02"}}},
      {"connection_observation", {{"phase", "audio_receipt"}, {"sent_bytes", "3000"}, {"reason", "x"}}},
      {"connection_observation", {{"phase", "ready"}}},
      {"connection_observation", {{"phase", "ready"}, {"zeta", "1"}}},
      {"connection_observation", {{"alpha", "ready"}, {"zeta", "1"}}},
      {"connection_observation", {}},
      {"recognition_revision", {{"text", longText}, {"source", "s02"}}},
      {"recognition_revision", {{"text", "short"}, {"source", "s02"}}},
      {"recognition_revision", {{"text", std::string("caf\xc3", 4)}, {"source", "s02"}}},
  };
  for (int kind = 0; kind < 40; ++kind)
    events.push_back({"kind_" + std::to_string(kind), {{"n", std::to_string(kind)}}});
  events.push_back({"connection_observation", {{"phase", "terminal"}, {"sent_bytes", "4000"}}});
  events.push_back({"kind_3", {{"n", "again"}}});

  DictationFeedbackTrace trace(64 << 20, nullptr);
  for (const auto& [kind, fields] : events) trace.append(kind, fields);
  const auto snapshot = trace.snapshot();
  EXPECT_EQ(snapshot.droppedEventCount, 0);
  ASSERT_EQ(snapshot.events.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(snapshot.events[i].kind, events[i].first) << "event " << i;
    EXPECT_EQ(snapshot.events[i].fields, events[i].second) << "event " << i;
  }
}

TEST(DictationFeedbackTrace, WhichEventsCountAsDictatedInput) {
  const struct {
    const char* kind;
    Fields fields;
    bool input;
  } rows[] = {
      {"presentation", {{"text", "words"}}, true},
      {"delivery_requested", {{"text", "words"}, {"request", "0a1b2c3d"}}, true},
      {"send_visible_snapshot", {{"text", "words"}}, true},
      {"presentation", {{"text", " \n\u2003 "}}, false},
      {"presentation_rendered", {{"text", "words"}, {"history", "true"}}, false},
      {"presentation_rendered", {{"text", "words"}, {"history", "TRUE"}}, true},
      {"feedback_opened", {{"text", "words"}}, false},
      {"recording_state", {{"state", "recording"}}, false},
  };
  for (const auto& row : rows) {
    DictationFeedbackTrace trace(1 << 20, nullptr);
    trace.append(row.kind, row.fields);
    EXPECT_EQ(trace.containsDictationInput(), row.input) << row.kind;
  }
  DictationFeedbackTrace trace(1 << 20, nullptr);
  EXPECT_TRUE(trace.markContainsDictationInput());
  EXPECT_FALSE(trace.markContainsDictationInput());
  EXPECT_TRUE(trace.containsDictationInput());
}

// The local trace's side of a held start: each filed event as kind, or
// kind:field=value for the one field a row names, and the time it was filed
// with (none: the local trace's own now).
class FiledEvents final : public DictationLocalTrace {
 public:
  void append(const std::string& kind, const Fields& fields, std::optional<platform::WallTime> timestamp) override {
    std::string line = kind;
    for (const auto& [key, value] : fields) line += ":" + key + "=" + value;
    filed.push_back(line);
    times.push_back(timestamp);
  }
  void recordFeedbackSignal(const DictationFeedbackSignal&) override {}
  std::vector<std::string> filed;
  std::vector<std::optional<platform::WallTime>> times;
};

TEST(DictationFeedbackTrace, EventsBeforeAHeldStartAreFiledRightAfterItAndNeverLost) {
  using Lines = std::vector<std::string>;
  test::HandedVirtualTime time;
  using Times = std::vector<std::optional<platform::WallTime>>;
  const auto held = [&time](const std::shared_ptr<FiledEvents>& local) {
    auto trace = std::make_shared<DictationFeedbackTrace>(1 << 20, local);
    trace->holdLocalEventsUntilStart();
    trace->append("recording_state", {{"state", "requestingPermission"}});
    time.advance(std::chrono::milliseconds(300));
    trace->append("speech_evidence", {}, std::string("review-1"));
    time.advance(std::chrono::milliseconds(400));
    return trace;
  };
  {
    // Started: the start first, the held events after it in their order,
    // each with the time it was appended at, then everything as it comes;
    // the trace's own timeline keeps the order the events were made in.
    auto local = std::make_shared<FiledEvents>();
    const auto begun = time.clock().wallNow();
    auto trace = held(local);
    EXPECT_TRUE(local->filed.empty());
    trace->append("recording_started", {{"session", "1"}});
    trace->append("recording_state", {{"state", "recording"}});
    EXPECT_EQ(local->filed, (Lines{"recording_started:session=1", "recording_state:state=requestingPermission",
                                   "speech_evidence:operation=review-1", "recording_state:state=recording"}));
    EXPECT_EQ(local->times, (Times{std::nullopt, begun, begun + std::chrono::milliseconds(300), std::nullopt}));
    const auto own = trace->snapshot().events;
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[0].kind, "recording_state");
    // Stored as seconds in a double: equal to well under a millisecond.
    const auto near = [](platform::WallTime a, platform::WallTime b) {
      return std::chrono::abs(a - b) < std::chrono::milliseconds(1);
    };
    EXPECT_TRUE(near(own[0].timestamp, begun));
    EXPECT_EQ(own[2].kind, "recording_started");
    EXPECT_TRUE(near(own[2].timestamp, begun + std::chrono::milliseconds(700)));
    // A later start (a resume) does not hold again.
    trace->append("recording_started", {{"session", "2"}});
    EXPECT_EQ(local->filed.back(), "recording_started:session=2");
  }
  {
    // A start taken back: filed when told, and nothing held after that.
    auto local = std::make_shared<FiledEvents>();
    auto trace = held(local);
    trace->append("recording_state", {{"state", "idle"}});
    trace->fileHeldLocalEvents();
    trace->append("delivery_outcome", {});
    EXPECT_EQ(local->filed, (Lines{"recording_state:state=requestingPermission",
                                   "speech_evidence:operation=review-1", "recording_state:state=idle",
                                   "delivery_outcome"}));
  }
  {
    // Released while still holding: filed as the trace goes.
    auto local = std::make_shared<FiledEvents>();
    const auto begun = time.clock().wallNow();
    held(local).reset();
    EXPECT_EQ(local->filed, (Lines{"recording_state:state=requestingPermission",
                                   "speech_evidence:operation=review-1"}));
    EXPECT_EQ(local->times, (Times{begun, begun + std::chrono::milliseconds(300)}));
  }
  {
    // A hold that outgrows its bound files what it has, in order, and goes
    // on unheld.
    auto local = std::make_shared<FiledEvents>();
    DictationFeedbackTrace trace(1 << 20, local);
    trace.holdLocalEventsUntilStart();
    const std::size_t count = DictationFeedbackTrace::kMaximumHeldEvents + 2;
    Lines expected;
    for (std::size_t i = 0; i < count; ++i) {
      trace.append("presentation", {{"n", std::to_string(i)}});
      expected.push_back("presentation:n=" + std::to_string(i));
    }
    EXPECT_EQ(local->filed, expected);
  }
}

class FinalSnapshotTest : public testing::Test {
 protected:
  FinalSnapshotTest() { platform::MainLoop::shared().bindToCurrentThread(); }
  // Starts the wait; answers when it completed on the uptime clock.
  std::shared_ptr<std::optional<platform::Duration>> start(DictationFeedbackTrace& trace, int64_t wait,
                                                           platform::CancellationToken token = {}) {
    auto answered = std::make_shared<std::optional<platform::Duration>>();
    trace.finalSnapshot(wait, token, [this, answered](DictationFeedbackTrace::Snapshot snapshot) {
      *answered = time.clock().uptime();
      EXPECT_FALSE(snapshot.id.empty());
    });
    time.drain();
    return answered;
  }
  void advance(platform::Duration by) {
    time.scheduler().advance(by, [&] { time.drain(); });
  }

  test::HandedVirtualTime time;
};

TEST_F(FinalSnapshotTest, AnswersAtOnceWithoutAWaitOrWithTheFinalTranscript) {
  const auto begin = time.clock().uptime();
  DictationFeedbackTrace empty(1 << 20, nullptr);
  EXPECT_EQ(*start(empty, 0), begin);

  DictationFeedbackTrace finished(1 << 20, nullptr);
  finished.append("terminal_callback", {{"text", "done"}});
  EXPECT_EQ(*start(finished, 10000), begin);
}

TEST_F(FinalSnapshotTest, WaitsInStepsUntilTheFinalTranscriptOrTheDeadline) {
  const auto begin = time.clock().uptime();
  DictationFeedbackTrace late(1 << 20, nullptr);
  auto answered = start(late, 10000);
  advance(std::chrono::milliseconds(120));
  EXPECT_FALSE(*answered);
  late.append("terminal_callback", {{"text", "done"}});
  advance(std::chrono::milliseconds(40));  // the next 50 ms step sees it
  ASSERT_TRUE(*answered);
  EXPECT_EQ(**answered - begin, std::chrono::milliseconds(150));

  const auto second = time.clock().uptime();
  DictationFeedbackTrace never(1 << 20, nullptr);
  auto timedOut = start(never, 230);
  advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(*timedOut);
  advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(*timedOut);
  EXPECT_EQ(**timedOut - second, std::chrono::milliseconds(250));
}

TEST_F(FinalSnapshotTest, ACancelledWaitAnswersAtOnce) {
  const auto begin = time.clock().uptime();
  DictationFeedbackTrace trace(1 << 20, nullptr);
  platform::CancellationSource source;
  auto answered = start(trace, 10000, source.token());
  advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(*answered);
  source.cancel();
  time.drain();
  ASSERT_TRUE(*answered);
  EXPECT_EQ(**answered - begin, std::chrono::milliseconds(10));
  advance(std::chrono::seconds(20));  // nothing answers twice
}

TEST_F(FinalSnapshotTest, ADeliveredReportKeepsHowItsDictationEndedWaitingAtMostTenSeconds) {
  // A report prepared mid-dictation, then delivered while the words go on.
  const struct {
    const char* name;
    bool reported;          // the dictation still has its trace
    int64_t finalAfterMs;   // when its final transcript arrives; -1: never
    int64_t answeredAfterMs;
    std::size_t events;
    bool terminal;
  } rows[] = {
      {"the final transcript comes 3 s later", true, 3000, 3050, 3, true},
      {"the dictation never ends", true, -1, 10000, 2, false},
      {"no trace left: the prepared snapshot", false, -1, 0, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto trace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
    trace->append("recording_started", {{"session", "1"}});
    DictationFeedbackReport prepared;
    prepared.trace = trace->snapshot();
    trace->append("presentation", {{"text", "hello"}});
    const auto begin = time.clock().uptime();
    std::optional<platform::Duration> answeredAt;
    std::optional<DictationFeedbackReport> delivered;
    DictationFeedbackReportTrace::complete(prepared, row.reported ? trace : nullptr, {},
                                           [&](DictationFeedbackReport report) {
                                             answeredAt = time.clock().uptime();
                                             delivered = std::move(report);
                                           });
    time.drain();
    if (row.finalAfterMs >= 0) {
      advance(std::chrono::milliseconds(row.finalAfterMs));
      EXPECT_FALSE(answeredAt);
      trace->append("terminal_callback", {{"text", "hello there"}});
    }
    advance(std::chrono::milliseconds(10000));
    ASSERT_TRUE(answeredAt);
    EXPECT_EQ(*answeredAt - begin, std::chrono::milliseconds(row.answeredAfterMs));
    EXPECT_EQ(delivered->trace.events.size(), row.events);
    EXPECT_EQ(delivered->trace.originalTerminalObserved, row.terminal);
    EXPECT_EQ(delivered->trace.id, trace->id());
  }
}

}  // namespace
}  // namespace rz
