// The end of a server-owned dictation on the draft mirror: restoring a kept
// draft, waiting for the service to take it back after a recovery, the
// finish, the explicit finish, the one hand-over of the final text (also
// when a finish and a recovery race) and cancellation.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using test::acceptedDraft;
using test::kEpoch;
using test::SnapshotSpec;
using Json = nlohmann::json;
using Kind = SpeechStreamSessionError::Kind;
using namespace std::chrono_literals;

// The helpers bring the mirror into a state by feeding it frames as the service would; the tests
// then read `mirror`, `link` and `record`, which come from the base fixture. Table rows hold
// lambdas that receive this fixture by reference, so a row can call the helpers and reach the
// inherited members. The loops call freshDictation() before arranging a row, so a row must build
// its own state and cannot lean on the one before it.
class DraftMirrorDeliveryTest : public test::DraftMirrorFixture {
 public:  // the table cases arrange the fixture
  // A kept draft restored and bound, the service not yet caught up.
  void recovering() {
    // The draft is restored before the connection is bound, so the mirror already holds "hello
    // world" when the service's first snapshot arrives. Accepted and visible raw words are equal,
    // so no unaccepted words lie beyond the draft.
    mirror->restore(test::checkpointOf("hello world", "Hello world", "hello world"));
    mirror->bind(link.connection);
    SnapshotSpec pending = acceptedDraft();
    // The snapshot says with this flag that the service has not taken the draft over. Rows built
    // on recovering() rely on it: delivery and an explicit finish are refused while it holds.
    pending.recoveryPending = true;
    mirror->receive(test::snapshotFrame(pending));
    run();
  }
  // The service took the draft over and completed it.
  void serviceCompletes(uint64_t revision = 2) {
    // The snapshot has to come before the completion, because it ends the pending recovery. A
    // completion that arrives first makes the wait fail with missingSpeechComplete, as a row of
    // the wait test shows.
    mirror->receive(test::snapshotFrame(acceptedDraft(revision)));
    mirror->receive(test::completedFrame());
  }
};

// --- Restore -------------------------------------------------------------------------

TEST_F(DraftMirrorDeliveryTest, RestoreTakesOverAKeptDraftWithoutShowingIt) {
  struct Case {
    const char* name;
    ServerDictationCheckpoint kept;
    std::string presentation;
    // True when the kept draft holds accepted text or its history was edited. The two empty drafts
    // differ in the history serial alone: 3 counts as edited and makes the empty text
    // authoritative, 0 does not.
    bool authoritative;
  };
  // The presentation is the accepted text followed by the raw words beyond the accepted raw. With
  // "hello world" accepted as "Hello world" and "hello world and more" visible, "and more" is left
  // over and joined on. In "hello worldly" the accepted raw is a prefix too, but it stops inside a
  // word, so nothing is appended.
  const std::vector<Case> cases = {
      {"accepted text with raw words beyond it", test::checkpointOf("hello world", "Hello world", "hello world and more"),
       "Hello world and more", true},
      {"raw words that do not extend the accepted raw at a word boundary",
       test::checkpointOf("hello world", "Hello world", "hello worldly"), "Hello world", true},
      {"only raw words", test::checkpointOf("", "", "hello there"), "hello there", false},
      {"an empty draft whose history was edited",
       test::checkpointOf("", "", "", DictationHistoryCheckpoint{3, "", {}, std::nullopt}), "", true},
      {"an empty draft with an unedited history",
       test::checkpointOf("", "", "", DictationHistoryCheckpoint{0, "", {}, std::nullopt}), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    mirror->restore(c.kept);
    EXPECT_EQ(mirror->checkpoint(), c.kept);
    EXPECT_EQ(mirror->draft().confirmed, c.kept);
    EXPECT_EQ(mirror->draft().serviceAccepted, c.kept.accepted);
    EXPECT_TRUE(mirror->draft().recoveryPending);
    EXPECT_EQ(mirror->draft().restoredDraftIsAuthoritative, c.authoritative);
    EXPECT_EQ(mirror->presentation(), c.presentation);
    // Restoring is silent: the revision stays 0 and neither text nor an undo offer reaches the
    // owner. The recovery event is the trace it leaves, and it carries the whole presentation, not
    // the accepted text alone.
    EXPECT_EQ(mirror->revision(), 0u);
    EXPECT_TRUE(record->published.empty());
    EXPECT_TRUE(record->undoOffers.empty());
    EXPECT_EQ(record->eventsNamed("recovery"),
              (std::vector<ServerDictationMirror::Fields>{{{"text", c.presentation}, {"raw", c.kept.visible_raw}}}));
  }
}

// --- Waiting for the recovered draft ---------------------------------------------------

TEST_F(DraftMirrorDeliveryTest, TheWaitForARecoveredDraftEndsWithTheServicesCompletion) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorDeliveryTest&)> before;  // before the wait starts
    std::function<void(DraftMirrorDeliveryTest&)> at3s;  // 3 seconds into the wait
    platform::Duration endsAt;  // when the wait has ended, from its start
    std::optional<Kind> error;
    bool cancelledWait = false;
  };
  auto nothing = [](DraftMirrorDeliveryTest&) {};
  // A wait succeeds when the completion finds the draft settled: recovery over, no edit
  // outstanding, the mirror not cancelled. The failures share one error kind, so the timing is
  // what tells an immediate refusal from the 9-second limit. 3005ms leaves 5ms after the event at
  // 3s for the wait's next poll to notice it.
  const std::vector<Case> cases = {
      {"already completed: at once, without sleeping", [](DraftMirrorDeliveryTest& t) {
         t.recovering();
         t.serviceCompletes();
       },
       nothing, 0s, std::nullopt},
      {"completed while recovery is pending: fails at once", [](DraftMirrorDeliveryTest& t) {
         t.recovering();
         t.mirror->receive(test::completedFrame());
       },
       nothing, 0s, Kind::missingSpeechComplete},
      {"completed with an edit outstanding: fails at once", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         ASSERT_TRUE(t.mirror->deleteLastWord());
         t.mirror->receive(test::completedFrame());
       },
       nothing, 0s, Kind::missingSpeechComplete},
      {"completed during the wait", [](DraftMirrorDeliveryTest& t) { t.recovering(); },
       [](DraftMirrorDeliveryTest& t) { t.serviceCompletes(); }, 3005ms, std::nullopt},
      {"never completed: fails after 9 seconds", [](DraftMirrorDeliveryTest& t) { t.recovering(); }, nothing, 9s,
       Kind::missingSpeechComplete},
      {"the mirror cancelled during the wait", [](DraftMirrorDeliveryTest& t) { t.recovering(); },
       [](DraftMirrorDeliveryTest& t) { t.mirror->cancel(); }, 3005ms, Kind::missingSpeechComplete},
      {"an already cancelled mirror", [](DraftMirrorDeliveryTest& t) {
         t.recovering();
         t.serviceCompletes();
         t.mirror->cancel();
       },
       nothing, 0s, Kind::missingSpeechComplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    c.before(*this);
    auto waited = test::startOnMain(mirror->waitForRecoveredDraft());
    run();
    if (c.endsAt > 0s) {
      advance(3s);
      EXPECT_FALSE(waited->done) << "ended early";
      c.at3s(*this);
      // With endsAt at 9s, 6s remain after the first advance: the clock moves 5995ms, the wait
      // must still be running, and the last 5ms must end it. With 3005ms exactly 5ms remain, so
      // the middle check is skipped.
      if (c.endsAt - 3s > 5ms) {
        advance(c.endsAt - 3s - 5ms);
        EXPECT_FALSE(waited->done) << "ended early";
      }
      advance(5ms);
    }
    ASSERT_TRUE(waited->done);
    if (c.error) {
      EXPECT_EQ(waited->sessionError().kind(), *c.error);
    } else {
      EXPECT_FALSE(waited->error);
    }
  }
}

// Two kinds of cancellation are kept apart. Cancelling the mirror, as in the table above, ends a
// wait with a session error; cancelling the caller's token ends this wait as cancelled and leaves
// the mirror usable, so the text can still be delivered.
TEST_F(DraftMirrorDeliveryTest, CancellingTheWaitingTaskEndsTheWaitWithTheCancellation) {
  recovering();
  platform::CancellationSource cancel;
  auto waited = test::startOnMain(mirror->waitForRecoveredDraft(cancel.token()));
  advance(2s);
  ASSERT_FALSE(waited->done);
  cancel.cancel();
  run();
  advance(5ms);
  ASSERT_TRUE(waited->done);
  EXPECT_TRUE(waited->cancelled());
  // The mirror itself carries on.
  EXPECT_FALSE(mirror->draft().cancelled);
  serviceCompletes();
  EXPECT_TRUE(mirror->delivery(false).has_value());
}

// --- Finish --------------------------------------------------------------------------------

TEST_F(DraftMirrorDeliveryTest, BeginFinishEndsRecordingOnceAndStopsTheServiceWhenNoEditIsOutstanding) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorDeliveryTest&)> arrange;
    // True when draft.stop goes out at once. An unacknowledged deletion holds it back, and since
    // the control names the epoch, a mirror that is bound but has had no snapshot yet cannot send
    // it either.
    bool stopSent;
  };
  const std::vector<Case> cases = {
      {"nothing outstanding", [](DraftMirrorDeliveryTest& t) { t.establish(); }, true},
      {"an edit outstanding", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         ASSERT_TRUE(t.mirror->deleteLastWord());
       },
       false},
      {"no epoch yet", [](DraftMirrorDeliveryTest& t) { t.mirror->bind(t.link.connection); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    c.arrange(*this);
    // Counted after arranging, because establishing a draft and deleting a word can make offers of
    // their own; the checks below must see just the one withdrawal that beginFinish() adds to
    // either list.
    const auto undoCalls = record->undoOffers.size();
    const auto redoCalls = record->redoOffers.size();
    mirror->beginFinish();
    run();
    EXPECT_FALSE(mirror->draft().recording);
    EXPECT_FALSE(mirror->history().historyOffer().has_value());
    EXPECT_FALSE(mirror->draft().legacyUndo.has_value());
    EXPECT_FALSE(mirror->history().redoOffer().has_value());
    ASSERT_EQ(record->undoOffers.size(), undoCalls + 1);
    EXPECT_FALSE(record->undoOffers.back().has_value());
    ASSERT_EQ(record->redoOffers.size(), redoCalls + 1);
    EXPECT_FALSE(record->redoOffers.back().has_value());
    // The comparison gives a bool that adds 1 or 0. It is a lambda because the count is taken
    // again after the second finish, where a repeated stop would raise it to 2.
    auto stops = [&] {
      std::size_t count = 0;
      for (const auto& type : link.controlTypes()) count += type == "draft.stop";
      return count;
    };
    EXPECT_EQ(stops(), c.stopSent ? 1u : 0u);
    if (c.stopSent) {
      EXPECT_EQ(link.controls().back(), (Json{{"type", "draft.stop"}, {"epoch", kEpoch}}));
    }

    // A second finish does nothing.
    mirror->beginFinish();
    run();
    EXPECT_EQ(record->undoOffers.size(), undoCalls + 1);
    EXPECT_EQ(stops(), c.stopSent ? 1u : 0u);
  }
}

// The fallback stands in where nothing was recognised and nothing was edited. A draft that is
// blank through spaces, deletion or an edited history yields no text, since "opening words" must
// not replace a draft the user emptied. Blank text is reported here as std::nullopt, unlike the
// commit below, which can hand over an empty string.
TEST_F(DraftMirrorDeliveryTest, TheTextAvailableForAnExplicitFinish) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorDeliveryTest&)> arrange;
    std::string fallback;
    std::optional<std::string> expected;
  };
  auto nothing = [](DraftMirrorDeliveryTest&) {};
  auto onlySpaces = [](DraftMirrorDeliveryTest& t) {
    SnapshotSpec spaces;
    spaces.acceptedRaw = "um";
    spaces.acceptedText = " \n ";
    t.establish(spaces);
  };
  const std::vector<Case> cases = {
      {"nothing recognised: the fallback", nothing, "opening words", std::string("opening words")},
      {"nothing recognised, a blank fallback", nothing, " \t\n", std::nullopt},
      {"the presentation", [](DraftMirrorDeliveryTest& t) { t.establish(); }, "opening words",
       std::string("Hello world")},
      {"a presentation of spaces", onlySpaces, "opening words", std::nullopt},
      {"every word deleted", [](DraftMirrorDeliveryTest& t) {
         SnapshotSpec one;
         one.acceptedRaw = "hello";
         one.acceptedText = "Hello";
         t.establish(one);
         ASSERT_TRUE(t.mirror->deleteLastWord());
       },
       "opening words", std::nullopt},
      {"a restored empty draft that was edited", [](DraftMirrorDeliveryTest& t) {
         t.mirror->restore(test::checkpointOf("", "", "", DictationHistoryCheckpoint{2, "", {}, std::nullopt}));
       },
       "opening words", std::nullopt},
      {"cancelled", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         t.mirror->cancel();
       },
       "opening words", std::nullopt},
      {"already delivered", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         ASSERT_TRUE(t.mirror->delivery(false).has_value());
       },
       "opening words", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    c.arrange(*this);
    EXPECT_EQ(mirror->availableTextForExplicitFinish(c.fallback), c.expected);
  }
}

// The commit asks for a settled draft: no recovery, no open turn, no edit the service has yet to
// catch up with. A refusal leaves both flags false, so it does not spend the text.
TEST_F(DraftMirrorDeliveryTest, CommittingAnExplicitFinishHandsThePresentationOverOnce) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorDeliveryTest&)> arrange;
    std::optional<std::string> expected;
  };
  // "Settled and empty" gives an empty string, which is a hand-over and spends the draft;
  // std::nullopt means that nothing was handed over. The rows after it break one condition apiece.
  const std::vector<Case> cases = {
      {"settled", [](DraftMirrorDeliveryTest& t) { t.establish(); }, std::string("Hello world")},
      {"settled and empty", [](DraftMirrorDeliveryTest& t) { t.establish(SnapshotSpec{}); }, std::string()},
      {"recovery pending", [](DraftMirrorDeliveryTest& t) { t.recovering(); }, std::nullopt},
      {"a turn still open", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         t.mirror->receive(test::speechStartSource(1));
         t.mirror->receive(test::partialSource(1, "and more"));
         ASSERT_TRUE(t.mirror->draft().rawAccumulator.hasUnresolvedTurns());
       },
       std::nullopt},
      {"an edit outstanding", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         ASSERT_TRUE(t.mirror->deleteLastWord());
       },
       std::nullopt},
      {"an edit acknowledged but no snapshot caught up", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         ASSERT_TRUE(t.mirror->deleteLastWord());
         const auto made = t.record->editIDs();
         ASSERT_EQ(made.size(), 1u);
         // The acknowledgement says the edit was applied, but the mirror also waits for a snapshot
         // that includes it. The ASSERT below proves that the acknowledgement arrived, so the
         // refusal cannot come from its absence.
         t.mirror->receive(test::ackFrame(made.front(), "applied"));
         ASSERT_EQ(t.record->acknowledgedEditIDs(), made);
       },
       std::nullopt},
      {"cancelled", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         t.mirror->cancel();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    c.arrange(*this);
    EXPECT_EQ(mirror->commitRecognizedTextForExplicitFinish(), c.expected);
    EXPECT_EQ(mirror->draft().delivered, c.expected.has_value());
    EXPECT_EQ(mirror->draft().explicitFinishCommitted, c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_FALSE(mirror->commitRecognizedTextForExplicitFinish().has_value());
    EXPECT_FALSE(mirror->delivery(false).has_value());
    EXPECT_FALSE(mirror->availableTextForExplicitFinish("opening words").has_value());
    // Frames are ignored from now on.
    const auto events = record->events.size();
    // Revision 7 is newer than what establish() sent, so the snapshot is not passed over as stale;
    // it is ignored because an explicit finish was committed. After delivery() alone the mirror
    // goes on following frames.
    mirror->receive(test::snapshotFrame(acceptedDraft(7)));
    EXPECT_EQ(record->events.size(), events);
  }
}

// --- Delivery ------------------------------------------------------------------------------

TEST_F(DraftMirrorDeliveryTest, DeliveryHandsTheFinalTextOverOnceWhenEverythingIsSettled) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorDeliveryTest&)> arrange;
    // The session's own view of its recovery, passed to delivery(). It is separate from the
    // mirror's recoveryPending, and either one blocks the hand-over.
    bool sessionRecoveryPending;
    std::optional<LocalRecordingSource> source;  // absent: nothing delivered
  };
  // The source is primaryRecognizer when the service accepted text, and recovery when there are
  // raw words alone or nothing. Silence still delivers, with an empty text, because there are no
  // words that could be lost.
  const std::vector<Case> cases = {
      {"accepted by the service", [](DraftMirrorDeliveryTest& t) { t.establish(); }, false,
       LocalRecordingSource::primaryRecognizer},
      {"only raw words shown", [](DraftMirrorDeliveryTest& t) {
         SnapshotSpec raw;
         raw.tail = "hello there";
         t.establish(raw);
       },
       false, LocalRecordingSource::recovery},
      {"the session still recovering", [](DraftMirrorDeliveryTest& t) { t.establish(); }, true, std::nullopt},
      {"the service still taking the draft over", [](DraftMirrorDeliveryTest& t) { t.recovering(); }, false,
       std::nullopt},
      {"an edit not yet applied", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         ASSERT_TRUE(t.mirror->deleteLastWord());
       },
       false, std::nullopt},
      {"cancelled", [](DraftMirrorDeliveryTest& t) {
         t.establish();
         t.mirror->cancel();
       },
       false, std::nullopt},
      {"words recognised that the service's draft never showed", [](DraftMirrorDeliveryTest& t) {
         // No snapshot is sent here, so the words sit in the raw accumulator while the
         // presentation stays empty. Delivering would hand over an empty text although "hello
         // there" was said, so the mirror refuses. The last row differs in just this: nothing was
         // said.
         t.mirror->bind(t.link.connection);
         t.mirror->receive(test::speechStartSource(1));
         t.mirror->receive(test::speechCompleteSource(1, "hello there"));
         ASSERT_EQ(t.mirror->draft().rawAccumulator.transcript(), "hello there");
         ASSERT_FALSE(t.mirror->draft().rawAccumulator.hasUnresolvedTurns());
         ASSERT_EQ(t.mirror->presentation(), "");
       },
       false, std::nullopt},
      {"nothing said at all", [](DraftMirrorDeliveryTest& t) { t.mirror->bind(t.link.connection); }, false,
       LocalRecordingSource::recovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    c.arrange(*this);
    const auto delivered = mirror->delivery(c.sessionRecoveryPending);
    ASSERT_EQ(delivered.has_value(), c.source.has_value());
    EXPECT_EQ(mirror->draft().delivered, c.source.has_value());
    if (!delivered) continue;
    EXPECT_EQ(delivered->text, mirror->presentation());
    EXPECT_EQ(delivered->source, *c.source);
    EXPECT_EQ(delivered->revision, mirror->revision());
    // An accepted service draft delivers as a rewrite with its tail, anything
    // else as the provider's text alone.
    EXPECT_EQ(delivered->disposition, *c.source == LocalRecordingSource::primaryRecognizer
                                          ? SpeculativeTranscriptDelivery::Disposition::acceptedRewriteWithTail
                                          : SpeculativeTranscriptDelivery::Disposition::fastProviderOnly);
    EXPECT_FALSE(mirror->delivery(false).has_value()) << "a second hand-over";
    EXPECT_FALSE(mirror->commitRecognizedTextForExplicitFinish().has_value());
    // The mirror still follows the service after delivering.
    mirror->receive(test::reviewFrame("started"));
    EXPECT_TRUE(mirror->draft().pending);
  }
}

// --- Finish and recovery racing ------------------------------------------------------------

TEST_F(DraftMirrorDeliveryTest, TheFinalTextIsDeliveredExactlyOnceWhenAFinishAndARecoveryRace) {
  struct Case {
    const char* name;
    // Two callers' attempts, in order; each returns whether it got the text.
    std::function<std::vector<bool>(DraftMirrorDeliveryTest&)> race;
    std::vector<bool> expected;
  };
  auto got = [](const std::optional<SpeculativeTranscriptDelivery>& d) { return d.has_value(); };
  const std::vector<Case> cases = {
      {"the session's recovery first, then without it",
       [got](DraftMirrorDeliveryTest& t) {
         t.establish();
         // The elements of a braced list are evaluated from left to right, so the attempts run in
         // the order written. The first reports a session recovery and gets nothing, which does
         // not spend the text; the second takes it and the third finds it gone.
         return std::vector<bool>{got(t.mirror->delivery(true)), got(t.mirror->delivery(false)),
                                  got(t.mirror->delivery(false))};
       },
       {false, true, false}},
      {"an explicit finish, then the end of the dictation",
       [got](DraftMirrorDeliveryTest& t) {
         t.establish();
         return std::vector<bool>{t.mirror->commitRecognizedTextForExplicitFinish().has_value(),
                                  got(t.mirror->delivery(false))};
       },
       {true, false}},
      {"the end of the dictation, then an explicit finish",
       [got](DraftMirrorDeliveryTest& t) {
         t.establish();
         return std::vector<bool>{got(t.mirror->delivery(false)),
                                  t.mirror->commitRecognizedTextForExplicitFinish().has_value()};
       },
       {true, false}},
      {"cancelled between two attempts",
       [got](DraftMirrorDeliveryTest& t) {
         t.establish();
         const bool first = got(t.mirror->delivery(true));
         t.mirror->cancel();
         return std::vector<bool>{first, got(t.mirror->delivery(false)),
                                  t.mirror->commitRecognizedTextForExplicitFinish().has_value()};
       },
       {false, false, false}},
      {"the finish asks while the recovery waits; the recovery takes it",
       [got](DraftMirrorDeliveryTest& t) {
         t.recovering();
         auto waited = test::startOnMain(t.mirror->waitForRecoveredDraft());
         t.advance(1s);
         // At 1s the service has not taken the draft over, so the finish is refused and the wait
         // goes on. serviceCompletes() then settles the draft, the next 5ms let the wait see it,
         // and the first call after that gets the text.
         const bool finishEarly = got(t.mirror->delivery(false));  // still recovering
         t.serviceCompletes();
         t.advance(5ms);
         EXPECT_TRUE(waited->done && !waited->error);
         const bool recovery = got(t.mirror->delivery(false));
         const bool finishLate = got(t.mirror->delivery(false));
         return std::vector<bool>{finishEarly, recovery, finishLate};
       },
       {false, true, false}},
      {"the finish takes it between the service's completion and the wait's next poll",
       [got](DraftMirrorDeliveryTest& t) {
         t.recovering();
         auto waited = test::startOnMain(t.mirror->waitForRecoveredDraft());
         t.advance(1s);
         t.serviceCompletes();
         // The wait has not polled again when the finish takes the text. It must end without error
         // all the same, because it looks for the service's completion and not for an undelivered
         // draft; the recovery then finds nothing left to deliver.
         const bool finish = got(t.mirror->delivery(false));
         t.advance(5ms);
         EXPECT_TRUE(waited->done && !waited->error);
         const bool recovery = got(t.mirror->delivery(false));
         return std::vector<bool>{finish, recovery};
       },
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    EXPECT_EQ(c.race(*this), c.expected);
  }
}

// --- Cancel --------------------------------------------------------------------------------

TEST_F(DraftMirrorDeliveryTest, CancelWithdrawsTheOffersCutsTheConnectionAndKeepsTheDraft) {
  SnapshotSpec shape = acceptedDraft();
  shape.history = test::historyObject({.serial = 1,
                                       .ids = {1},
                                       .current = "Hello world",
                                       .entries = {DictationHistoryEntry{1, "hello world", {}, std::nullopt}}});
  establish(shape);
  // The deletion's control waits for the sender, which has not run yet.
  ASSERT_TRUE(mirror->deleteLastWord());

  std::vector<std::string> calls;
  record->undoOffers.clear();
  record->redoOffers.clear();
  const auto revision = mirror->revision();
  const auto generation = mirror->wire().generation();
  // Read after the deletion, so the checkpoint that must survive is the shortened draft. The sent
  // count below leaves out the deletion's control, which run() would still send if cancel() left
  // it in the queue.
  const auto checkpoint = mirror->checkpoint();
  const auto sent = link.controls().size();

  mirror->cancel();
  EXPECT_TRUE(mirror->draft().cancelled);
  EXPECT_FALSE(mirror->draft().recording);
  EXPECT_EQ(mirror->revision(), revision + 1);
  EXPECT_FALSE(mirror->history().redoOffer().has_value());
  EXPECT_FALSE(mirror->draft().legacyUndo.has_value());
  ASSERT_EQ(record->undoOffers.size(), 1u);
  EXPECT_FALSE(record->undoOffers[0].has_value());
  ASSERT_EQ(record->redoOffers.size(), 1u);
  EXPECT_FALSE(record->redoOffers[0].has_value());
  // The connection is cancelled and also let go of, so wire().connection() is null afterwards,
  // while epoch, generation and checkpoint can still be read.
  EXPECT_TRUE(link.connection->isCancelled());
  EXPECT_EQ(mirror->wire().connection(), nullptr);
  // What stays.
  EXPECT_EQ(mirror->wire().epoch(), std::optional<std::string>(kEpoch));
  EXPECT_EQ(mirror->wire().generation(), generation);
  EXPECT_EQ(mirror->checkpoint(), checkpoint);

  run();
  EXPECT_EQ(link.controls().size(), sent) << "the queued control never goes out";
  const auto events = record->events.size();
  mirror->receive(test::snapshotFrame(acceptedDraft(9)));
  EXPECT_EQ(record->events.size(), events) << "frames after cancellation are ignored";
}

// The local `record` hides the fixture's member, so the order is read from this mirror's own
// record. The mirror is cancelled right after it is made, which shows that both withdrawals are
// reported even with no draft behind them.
TEST_F(DraftMirrorDeliveryTest, CancelWithdrawsRedoBeforeUndo) {
  auto record = std::make_shared<test::MirrorRecord>();
  auto ordered = test::makeRecordedMirror(record);
  ordered->cancel();
  EXPECT_EQ(record->withdrawals, (std::vector<std::string>{"redo", "undo"}));
}

}  // namespace
}  // namespace rz
