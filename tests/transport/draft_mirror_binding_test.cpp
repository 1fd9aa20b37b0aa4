// Binding the draft mirror to server dictation connections: the begin
// checkpoint each binding hands the service, on-device evidence, the
// before-finish hook, the draft-frame handler and the audio branch. The
// control queue and the edit controls on their own are the wire binding's
// tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using test::acceptedDraft;
using test::kEpoch;
using test::kOtherEpoch;
using test::MirrorLink;
using test::MirrorRecord;
using test::protection;
using test::SnapshotSpec;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEditA = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kLocalEditID = "d0000000-0000-4000-8000-00000000000d";

Json encoded(const ServerDictationCheckpoint& checkpoint) { return Json::parse(encodeDraft(checkpoint)); }

// The service's first snapshot of the draft a begin frame handed it, with
// no history.
SnapshotSpec snapshotOf(const Json& begun) {
  SnapshotSpec shape;
  if (begun.is_null()) return shape;
  const auto checkpoint = begun.get<ServerDictationCheckpoint>();
  shape.acceptedRaw = checkpoint.accepted.raw;
  shape.acceptedText = checkpoint.accepted.text;
  shape.protections = checkpoint.accepted.protections;
  shape.tail = checkpoint.visible_raw.substr(std::min(checkpoint.accepted.raw.size(), checkpoint.visible_raw.size()));
  if (!shape.tail.empty() && shape.tail.front() == ' ') shape.tail.erase(0, 1);
  return shape;
}

// The checkpoint as a begin frame carries it: local edit ids are not told.
Json begun(const ServerDictationCheckpoint& checkpoint) {
  Json json = encoded(checkpoint);
  if (json.contains("history"))
    for (auto& entry : json["history"]["entries"]) entry.erase("edit_id");
  return json;
}

class DraftMirrorBindingTest : public test::DraftMirrorFixture {
 public:  // the table cases arrange the fixture
  // The draft of `establish` with its last word deleted: one edit held, sent
  // on `to` when its service takes edits. Returns the edit's id.
  std::string establishWithDeletion(MirrorLink& to, SnapshotSpec shape = acceptedDraft()) {
    establish(to, shape);
    EXPECT_TRUE(mirror->deleteLastWord());
    run();
    const auto made = record->editIDs();
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? std::string() : made.back();
  }
};

// --- The begin checkpoint --------------------------------------------------------

TEST_F(DraftMirrorBindingTest, EachBindingBeginsFromTheCheckpointTheServiceCanResumeFrom) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorBindingTest&)> arrange;
    // What the begin frame must carry, computed after `arrange`.
    std::function<Json(const ServerDictationMirror&)> checkpoint;
    uint64_t command;  // the binding's last local command: the held edits
    bool legacy;  // the held edits are folded into the begin checkpoint
    bool finishing;
    bool recoveryPending;
  };
  const std::vector<Case> cases = {
      {"nothing kept", [](DraftMirrorBindingTest&) {}, [](const ServerDictationMirror&) { return Json(nullptr); }, 0,
       false, false, false},
      {"a restored draft, nothing pending",
       [](DraftMirrorBindingTest& t) {
         t.mirror->restore(test::checkpointOf("hello world", "Hello world", "hello world again"));
       },
       [](const ServerDictationMirror& m) { return begun(*m.checkpoint()); }, 0, false, false, true},
      {"recording ended with nothing pending",
       [](DraftMirrorBindingTest& t) {
         t.mirror->restore(test::checkpointOf("hello world", "Hello world", "hello world"));
         t.mirror->beginFinish();
       },
       [](const ServerDictationMirror& m) { return begun(*m.checkpoint()); }, 0, false, true, true},
      {"an edit pending on a service with edit receipts",
       [](DraftMirrorBindingTest& t) { t.establishWithDeletion(t.link); },
       [](const ServerDictationMirror& m) {
         // The state before the edit: the edit itself is re-sent as an edit.
         EXPECT_NE(*m.draft().confirmed, *m.checkpoint());
         return begun(*m.draft().confirmed);
       },
       1, false, false, true},
      {"an edit pending, recording ended",
       [](DraftMirrorBindingTest& t) {
         t.establishWithDeletion(t.link);
         t.mirror->beginFinish();
       },
       [](const ServerDictationMirror& m) { return begun(*m.draft().confirmed); }, 1, false, false, true},
      {"an edit pending on a service without edit receipts",
       [](DraftMirrorBindingTest& t) {
         SnapshotSpec shape = acceptedDraft();
         shape.editVersion.reset();
         t.establishWithDeletion(t.link, shape);
         // The edit could not be sent as one: the mirror asked for a new connection.
         EXPECT_EQ(t.record->resyncs, 1);
       },
       [](const ServerDictationMirror& m) { return begun(*m.checkpoint()); }, 0, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshDictation();
    c.arrange(*this);
    // Made, and neither confirmed nor dropped.
    const std::vector<std::string> pendingIDs = record->editIDs();
    ASSERT_TRUE(record->acknowledgedEditIDs().empty());
    const Json expected = c.checkpoint(*mirror);

    MirrorLink next = test::mirrorLinkWith(/*uploadsBeforeProviderReady=*/true);
    mirror->bind(next.connection);
    const Json begin = test::sentBeginFrame(next);
    EXPECT_EQ(begin["checkpoint"], expected);
    EXPECT_EQ(begin["finishing"], c.finishing);
    EXPECT_EQ(mirror->draft().recoveryPending, c.recoveryPending);
    EXPECT_FALSE(mirror->wire().epoch().has_value());

    // The service answers with its first snapshot, at command 0, of the draft
    // it began from.
    mirror->receive(test::snapshotFrame(snapshotOf(begin["checkpoint"])));
    run();
    const auto answered = record->eventsNamed("server_snapshot").back();
    EXPECT_EQ(answered.at("stale"), c.command == 0 ? "false" : "true") << "command 0 of " << c.command;
    if (c.legacy) {
      // The folded edits are settled by that snapshot and never sent.
      EXPECT_EQ(record->acknowledgedEditIDs(), pendingIDs);
      EXPECT_TRUE(next.sentEdits().empty());
    } else {
      // The outbox survives the binding, numbered from 1: its first edit goes
      // again under 1.
      EXPECT_EQ(pendingIDs.size(), c.command);
      EXPECT_TRUE(record->acknowledgedEditIDs().empty());
      std::vector<std::pair<std::string, uint64_t>> resent;
      if (!pendingIDs.empty()) resent.emplace_back(pendingIDs.front(), 1);
      EXPECT_EQ(next.sentEdits(), resent);
    }
    next.connection->cancelImmediately();
    link.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, BindingResetsThePerConnectionStateAndCutsThePreviousConnection) {
  establish(link);
  mirror->receive(test::reviewFrame("started"));
  mirror->receive(test::completedFrame());
  ASSERT_TRUE(mirror->wire().epoch().has_value());
  ASSERT_TRUE(mirror->draft().terminal);
  const uint64_t before = mirror->wire().generation();
  const std::size_t undoWithdrawals = record->undoOffers.size();

  MirrorLink next;
  mirror->bind(next.connection);
  EXPECT_TRUE(link.connection->isCancelled());
  EXPECT_FALSE(next.connection->isCancelled());
  EXPECT_EQ(mirror->wire().generation(), before + 1);
  EXPECT_FALSE(mirror->wire().epoch().has_value());
  EXPECT_EQ(mirror->wire().remoteRevision(), 0u);
  EXPECT_FALSE(mirror->draft().pending);
  EXPECT_FALSE(mirror->draft().terminal);
  EXPECT_FALSE(mirror->history().historyEnabled());
  EXPECT_EQ(mirror->draft().serviceAccepted, mirror->checkpoint()->accepted);
  EXPECT_TRUE(mirror->draft().recoveryPending) << "a kept checkpoint waits for the service to take it over";
  ASSERT_GT(record->undoOffers.size(), undoWithdrawals);
  EXPECT_FALSE(record->undoOffers.back().has_value());
  EXPECT_FALSE(record->redoOffers.back().has_value());

  const auto reconnects = record->eventsNamed("reconnect");
  ASSERT_EQ(reconnects.size(), 2u);
  EXPECT_EQ(reconnects[1].at("generation"), std::to_string(before + 1));
  EXPECT_EQ(reconnects[1].at("text"), "Hello world");
  EXPECT_EQ(reconnects[1].at("raw"), "hello world");
  next.connection->cancelImmediately();
  run();
}

TEST_F(DraftMirrorBindingTest, ABeginCheckpointTooLargeFailsTheBindingAfterTheMirrorsResets) {
  establish(link);
  const std::string huge(ServerDictationConnection::kMaximumCheckpointBytes, 'a');
  mirror->restore(test::checkpointOf("", "", huge));
  MirrorLink next = test::mirrorLinkWith(/*uploadsBeforeProviderReady=*/true);
  EXPECT_EQ(test::failure([&] { mirror->bind(next.connection); }), SpeechStreamSessionError::Kind::eventBackpressure);
  EXPECT_TRUE(link.connection->isCancelled());
  EXPECT_EQ(mirror->wire().connection(), next.connection);
  EXPECT_EQ(mirror->wire().generation(), 2u);
  EXPECT_FALSE(mirror->wire().epoch().has_value());
  // The connection keeps the begin frame it had.
  EXPECT_EQ(test::sentBeginFrame(next)["checkpoint"], nullptr);
  next.connection->cancelImmediately();
  run();
}

TEST_F(DraftMirrorBindingTest, LocalEditIDsAreNotToldToTheServiceAtBeginNorAfterIt) {
  // The service recorded an undo step made by a local edit.
  SnapshotSpec shape = acceptedDraft();
  shape.history = test::historyObject({.serial = 1,
                                       .ids = {1},
                                       .current = "Hello world",
                                       .entries = {DictationHistoryEntry{1, "hello world", {}, kLocalEditID}}});
  establish(link, shape);
  ASSERT_TRUE(mirror->history().historyOffer().has_value());

  // On the binding that learnt the id from the service, the undo names it.
  ASSERT_TRUE(mirror->undoCorrection(1, 0));
  run();
  auto undos = link.controlsOfType("draft.history.undo");
  ASSERT_EQ(undos.size(), 1u);
  EXPECT_EQ(undos[0].value("entry_edit_id", ""), kLocalEditID);

  // A new binding hands the confirmed draft over without the id...
  MirrorLink next = test::mirrorLinkWith(/*uploadsBeforeProviderReady=*/true);
  mirror->bind(next.connection);
  const Json begin = test::sentBeginFrame(next);
  ASSERT_TRUE(begin["checkpoint"].is_object());
  for (const auto& entry : begin["checkpoint"]["history"]["entries"]) EXPECT_FALSE(entry.contains("edit_id"));
  EXPECT_EQ(begin["checkpoint"]["history"]["entries"].size(), 1u);
  // ...the mirror keeps it in its own draft...
  EXPECT_EQ(mirror->draft().confirmed->history->entries.front().edit_id, std::optional<std::string>(kLocalEditID));

  // ...and the re-sent undo does not name it either.
  SnapshotSpec resumed = acceptedDraft();
  resumed.revision = 1;
  mirror->receive(test::snapshotFrame(resumed));
  run();
  undos = next.controlsOfType("draft.history.undo");
  ASSERT_EQ(undos.size(), 1u);
  EXPECT_FALSE(undos[0].contains("entry_edit_id"));
  EXPECT_EQ(undos[0]["command"], 1);
  next.connection->cancelImmediately();
  run();
}

// --- Evidence --------------------------------------------------------------------

TEST_F(DraftMirrorBindingTest, EvidenceGoesOutOnlyWhileTheServiceHasAcceptedNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // consumed in order
    SnapshotSpec draft;
    std::vector<std::string> sent;
  };
  SnapshotSpec nothingAccepted;
  nothingAccepted.tail = "hel";
  const std::string limit(DraftWireBinding::kMaximumEvidenceBytes, 'a');
  const std::string over = limit + "a";
  const std::vector<Case> cases = {
      {"the same text twice", {"hello", "hello"}, nothingAccepted, {"hello"}},
      {"a new text after an old one", {"hello", "hello there"}, nothingAccepted, {"hello", "hello there"}},
      {"16,384 bytes", {limit}, nothingAccepted, {limit}},
      {"16,385 bytes", {over}, nothingAccepted, {}},
      {"after the service accepted text", {"hello"}, acceptedDraft(), {}},
      {"an empty text", {""}, nothingAccepted, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshMirror();
    MirrorLink fresh;
    establish(fresh, c.draft);
    for (const auto& text : c.texts) {
      mirror->consume("raw words", text, 1200);
      run();  // each one is sent before the next is consumed
    }
    std::vector<std::string> sent;
    for (const auto& control : fresh.controlsOfType("draft.evidence")) {
      sent.push_back(control["text"]);
      EXPECT_EQ(control["epoch"], kEpoch);
      EXPECT_EQ(control["audio_ms"], 1200);
      EXPECT_EQ(control.size(), 4u);
    }
    EXPECT_EQ(sent, c.sent);
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, EvidenceWaitsForTheEpochAndStopsWithTheRecording) {
  mirror->bind(link.connection);
  mirror->consume("", "hello", 800);
  run();
  EXPECT_TRUE(link.controls().empty());

  // The first epoch-carrying frame offers the remembered text again.
  SnapshotSpec nothingAccepted;
  mirror->receive(test::snapshotFrame(nothingAccepted));
  run();
  auto sent = link.controlsOfType("draft.evidence");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"], "hello");
  EXPECT_EQ(sent[0]["audio_ms"], 800);

  mirror->beginFinish();
  mirror->consume("", "hello there", 900);
  run();
  EXPECT_EQ(link.controlsOfType("draft.evidence").size(), 1u);

  // After a cancel nothing goes out, on this binding or the next.
  mirror->cancel();
  mirror->consume("", "after the end", 950);
  MirrorLink next;
  mirror->bind(next.connection);
  mirror->receive(test::snapshotFrame(nothingAccepted));
  run();
  EXPECT_TRUE(next.controls().empty());
}

// --- The draft-frame handler and the observation forwarder -------------------------

// A delivery gate that, for a frame containing `marker`, marks the lane once
// the connection has handed that frame to the main loop.
platform::Task<void> markHandOver(std::shared_ptr<std::atomic<bool>> handedOver, std::string marker,
                                  std::string frame) {
  if (frame.find(marker) != std::string::npos) {
    // Runs on the connection's lane after the delivery step that fetches the
    // handler and posts it to the main loop.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [handedOver] { handedOver->store(true); });
  }
  co_return;
}

TEST_F(DraftMirrorBindingTest, AFrameHandedToAnOlderBindingsHandlerIsIgnored) {
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  DictationDeliveryGate gate;
  gate.wait = [handedOver](std::string frame) { return markHandOver(handedOver, kOtherEpoch, std::move(frame)); };
  MirrorLink old = test::mirrorLinkWith(false, gate);
  mirror->bind(old.connection);
  auto reading = test::startOnMain(old.connection->receiveText());
  run();

  // A frame of the current binding reaches the mirror.
  old.socket->deliver(test::snapshotFrame(acceptedDraft()));
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return !record->eventsNamed("server_snapshot").empty(); }));
  EXPECT_EQ(mirror->wire().epoch(), std::optional<std::string>(kEpoch));

  // The next frame is handed to the main loop, then the mirror binds anew
  // before the loop runs it.
  SnapshotSpec stale = acceptedDraft();
  stale.epoch = kOtherEpoch;
  stale.revision = 2;
  old.socket->deliver(test::snapshotFrame(stale));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!handedOver->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(handedOver->load());
  MirrorLink next;
  mirror->bind(next.connection);
  run();
  EXPECT_EQ(record->eventsNamed("server_snapshot").size(), 1u);
  EXPECT_FALSE(mirror->wire().epoch().has_value());
  EXPECT_EQ(mirror->wire().remoteRevision(), 0u);

  EXPECT_TRUE(platform::MainLoop::shared().runUntil([&] { return reading->done; }));
  next.connection->cancelImmediately();
  run();
}

TEST_F(DraftMirrorBindingTest, ObservationsAreStampedWithTheGenerationTheyWereBoundFor) {
  MirrorLink first;
  mirror->bind(first.connection);
  MirrorLink second;
  mirror->bind(second.connection);  // cuts the first connection, which reports it
  run();
  std::vector<ServerDictationMirror::Fields> cancelled;
  std::vector<std::string> bound;
  for (const auto& fields : record->eventsNamed("connection_observation")) {
    if (fields.at("phase") == "cancelled") cancelled.push_back(fields);
    if (fields.at("phase") == "bound") bound.push_back(fields.at("generation"));
  }
  EXPECT_EQ(bound, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].at("generation"), "1") << "not compared with the current generation";
  EXPECT_EQ(cancelled[0].at("source"), "s02") << "the connection's own fields are kept";

  // Once the mirror is gone, observations go nowhere.
  const auto events = record->events.size();
  mirror.reset();
  second.connection->cancelImmediately();
  run();
  EXPECT_EQ(record->events.size(), events);
}

// --- The before-finish hook -------------------------------------------------------

TEST_F(DraftMirrorBindingTest, TheFinishWaitsForEveryEditToBeConfirmed) {
  auto finishSent = [](const MirrorLink& l) {
    for (const auto& text : l.socket->texts())
      if (text == ServerDictationConnection::kSessionFinish) return true;
    return false;
  };
  {
    SCOPED_TRACE("nothing pending: at once");
    establish(link);
    auto ended = test::startOnMain(link.connection->sendText(ServerDictationConnection::kEndStream));
    run();
    ASSERT_TRUE(ended->done);
    EXPECT_FALSE(ended->error);
    EXPECT_TRUE(finishSent(link));
  }
  {
    SCOPED_TRACE("an edit never confirmed: 9 seconds");
    freshMirror();
    MirrorLink fresh;
    establishWithDeletion(fresh);
    auto ended = test::startOnMain(fresh.connection->sendText(ServerDictationConnection::kEndStream));
    advance(9s - 5ms);
    EXPECT_FALSE(ended->done);
    advance(5ms);
    ASSERT_TRUE(ended->done);
    EXPECT_EQ(ended->sessionError().kind(), SpeechStreamSessionError::Kind::missingSpeechComplete);
    EXPECT_FALSE(finishSent(fresh));
    fresh.connection->cancelImmediately();
    run();
  }
  {
    SCOPED_TRACE("an edit confirmed after 4 seconds");
    freshMirror();
    MirrorLink fresh;
    const std::string edit = establishWithDeletion(fresh);
    auto ended = test::startOnMain(fresh.connection->sendText(ServerDictationConnection::kEndStream));
    advance(4s);
    mirror->receive(test::ackFrame(edit, "applied"));
    advance(1s);
    EXPECT_FALSE(ended->done) << "applied, but no snapshot has caught up with the command yet";
    SnapshotSpec caughtUp = acceptedDraft();
    caughtUp.revision = 2;
    caughtUp.command = 1;
    caughtUp.acceptedText = "Hello";
    mirror->receive(test::snapshotFrame(caughtUp));
    advance(5ms);
    ASSERT_TRUE(ended->done);
    EXPECT_FALSE(ended->error);
    EXPECT_TRUE(finishSent(fresh));
    fresh.connection->cancelImmediately();
    run();
  }
  {
    SCOPED_TRACE("the mirror cancelled while waiting");
    freshMirror();
    MirrorLink fresh;
    establishWithDeletion(fresh);
    auto ended = test::startOnMain(fresh.connection->sendText(ServerDictationConnection::kEndStream));
    advance(1s);
    mirror->cancel();
    advance(5ms);
    ASSERT_TRUE(ended->done);
    EXPECT_EQ(ended->sessionError().kind(), SpeechStreamSessionError::Kind::missingSpeechComplete);
  }
  {
    SCOPED_TRACE("the mirror released");
    freshMirror();
    MirrorLink fresh;
    establish(fresh);
    mirror.reset();
    auto ended = test::startOnMain(fresh.connection->sendText(ServerDictationConnection::kEndStream));
    run();
    ASSERT_TRUE(ended->done);
    EXPECT_TRUE(ended->cancelled());
    EXPECT_FALSE(finishSent(fresh));
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, TheFinishWaitRunsOnTheTimeTheMirrorWasHanded) {
  // A mirror handed a time apart from the process's: the process's time
  // passing must not end its finish wait, its own time passing must.
  platform::VirtualScheduler own;
  record = std::make_shared<MirrorRecord>();
  mirror = makeRecordedMirror(record, 7, true, own);
  MirrorLink fresh;
  establishWithDeletion(fresh);
  auto ended = test::startOnMain(fresh.connection->sendText(ServerDictationConnection::kEndStream));
  advance(20s);
  EXPECT_FALSE(ended->done) << "ended on the process's time";
  own.advance(9s, [&] { run(); });
  ASSERT_TRUE(ended->done) << "did not end on the mirror's own time";
  EXPECT_EQ(ended->sessionError().kind(), SpeechStreamSessionError::Kind::missingSpeechComplete);
  fresh.connection->cancelImmediately();
  run();
}

// --- The audio branch --------------------------------------------------------------

TEST_F(DraftMirrorBindingTest, AnAudioBranchDropsEveryRawTextAndWaitsForTheNextEpoch) {
  SnapshotSpec shape = acceptedDraft();
  shape.tail = "and more";
  establish(link, shape);
  ASSERT_TRUE(mirror->deleteLastWord());
  mirror->consume("", "hello", 100);
  run();
  const auto sentEdits = link.sentEdits();
  ASSERT_EQ(sentEdits.size(), 1u);
  const std::string deletionID = sentEdits.front().first;
  const auto acceptedText = mirror->checkpoint()->accepted.text;
  const auto confirmedText = mirror->draft().confirmed->accepted.text;
  const auto history = mirror->checkpoint()->history;
  const uint64_t generation = mirror->wire().generation();
  const auto sentBefore = link.controls().size();

  mirror->startAudioBranch(12345);
  for (const auto* kept : {&*mirror->checkpoint(), &*mirror->draft().confirmed}) {
    EXPECT_EQ(kept->accepted.raw, "");
    EXPECT_EQ(kept->visible_raw, "");
  }
  EXPECT_EQ(mirror->checkpoint()->accepted.text, acceptedText);
  EXPECT_EQ(mirror->draft().confirmed->accepted.text, confirmedText);
  EXPECT_EQ(mirror->checkpoint()->history, history);
  EXPECT_EQ(mirror->draft().rawAccumulator.transcript(), "");
  EXPECT_EQ(mirror->wire().generation(), generation + 1);
  EXPECT_TRUE(link.connection->isCancelled());
  EXPECT_EQ(mirror->wire().connection(), nullptr);
  EXPECT_FALSE(mirror->wire().epoch().has_value());
  EXPECT_TRUE(mirror->draft().restoredDraftIsAuthoritative);

  // Nothing goes out: not evidence, not the edit.
  mirror->consume("", "hello again", 200);
  run();
  EXPECT_EQ(link.controls().size(), sentBefore);

  // The next binding resumes the service from the edited draft without raw
  // words; the edit goes again once the service announces its epoch, and
  // evidence no longer does.
  MirrorLink next = test::mirrorLinkWith(/*uploadsBeforeProviderReady=*/true);
  mirror->bind(next.connection);
  const Json begin = test::sentBeginFrame(next);
  EXPECT_EQ(begin["checkpoint"]["accepted"]["raw"], "");
  EXPECT_EQ(begin["checkpoint"]["visible_raw"], "");
  mirror->consume("", "hello again", 300);
  run();
  EXPECT_TRUE(next.controlsOfType("draft.word.delete").empty());
  SnapshotSpec resumed;
  resumed.acceptedText = confirmedText;
  mirror->receive(test::snapshotFrame(resumed));
  run();
  const auto deletions = next.controlsOfType("draft.word.delete");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0]["edit_id"], deletionID);
  EXPECT_EQ(deletions[0]["raw"], "");
  EXPECT_TRUE(next.controlsOfType("draft.evidence").empty());
  // What the service confirms is the edited draft without raw words too.
  mirror->receive(test::ackFrame(deletionID, "applied"));
  ASSERT_TRUE(mirror->draft().confirmed);
  EXPECT_EQ(mirror->draft().confirmed->accepted.text, acceptedText);
  EXPECT_EQ(mirror->draft().confirmed->accepted.raw, "");
  EXPECT_EQ(mirror->draft().confirmed->visible_raw, "");
  next.connection->cancelImmediately();
  run();
}

}  // namespace
}  // namespace rz
