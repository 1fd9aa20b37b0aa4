// Binding the draft mirror to server dictation connections and its outbound
// side: the begin checkpoint each binding hands the service, the control
// queue and its sender, the three edit controls, on-device evidence, the
// before-finish hook, the draft-frame handler and the audio branch.

#include <gtest/gtest.h>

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
constexpr const char* kEditB = "b0000000-0000-4000-8000-00000000000b";
constexpr const char* kRedoID = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* kLocalEditID = "d0000000-0000-4000-8000-00000000000d";

Json encoded(const ServerDictationCheckpoint& checkpoint) { return Json::parse(encodeDraft(checkpoint)); }

// The checkpoint as a begin frame carries it: local edit ids are not told.
Json begun(const ServerDictationCheckpoint& checkpoint) {
  Json json = encoded(checkpoint);
  if (json.contains("history"))
    for (auto& entry : json["history"]["entries"]) entry.erase("edit_id");
  return json;
}

// A message connection whose text sends wait until the test lets each one
// through, so a control can be caught in flight. Main thread only.
class GatedSocket final : public SpeechStreamWebSocketConnecting {
 public:
  std::optional<SpeechStreamSessionError> preparationError() const override { return std::nullopt; }
  bool audioReceiptsSupported() const override { return false; }
  platform::Task<void> connect(uint64_t, platform::CancellationToken) override { co_return; }
  platform::Task<void> sendText(std::string text) override {
    if (failSends) throw platform::NativeErrorException(platform::NativeError::posix(EPIPE));
    std::function<void(std::function<void()>)> begin = [this, text](std::function<void()> resume) {
      started.push_back(text);
      held.push_back(std::move(resume));
    };
    co_await platform::awaitCallback(begin);
  }
  platform::Task<void> sendBinary(std::vector<uint8_t>) override { co_return; }
  platform::Task<std::string> receiveText(platform::CancellationToken) override {
    throw SpeechStreamSessionError::connectionClosed(1001);
    co_return std::string();
  }
  void cancel() override {}

  // Lets the oldest held send complete.
  void releaseOne() {
    auto resume = std::move(held.front());
    held.erase(held.begin());
    resume();
  }
  std::vector<std::string> startedTypes() const {
    std::vector<std::string> types;
    for (const auto& text : started) types.push_back(Json::parse(text).value("type", ""));
    return types;
  }

  bool failSends = false;
  std::vector<std::string> started;
  std::vector<std::function<void()>> held;
};

class DraftMirrorBindingTest : public test::DraftMirrorFixture {
 public:  // the table cases arrange the fixture
  // The draft of `establish` with its last word deleted: one edit in the
  // outbox, sent on `to`.
  std::string establishWithDeletion(MirrorLink& to, SnapshotSpec shape = acceptedDraft()) {
    establish(to, shape);
    EXPECT_TRUE(mirror->deleteLastWord());
    run();
    EXPECT_EQ(mirror->outbox().size(), 1u);
    return mirror->outbox().empty() ? std::string() : mirror->outbox().front().id;
  }
};

// --- The begin checkpoint --------------------------------------------------------

TEST_F(DraftMirrorBindingTest, EachBindingBeginsFromTheCheckpointTheServiceCanResumeFrom) {
  struct Case {
    const char* name;
    std::function<void(DraftMirrorBindingTest&)> arrange;
    // What the begin frame must carry, computed after `arrange`.
    std::function<Json(const ServerDictationMirror&)> checkpoint;
    uint64_t command;
    bool legacy;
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
         EXPECT_NE(*m.confirmed(), *m.checkpoint());
         return begun(*m.confirmed());
       },
       1, false, false, true},
      {"an edit pending, recording ended",
       [](DraftMirrorBindingTest& t) {
         t.establishWithDeletion(t.link);
         t.mirror->beginFinish();
       },
       [](const ServerDictationMirror& m) { return begun(*m.confirmed()); }, 1, false, false, true},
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
    const std::vector<std::string> pendingIDs = [&] {
      std::vector<std::string> ids;
      for (const auto& edit : mirror->outbox()) ids.push_back(edit.id);
      return ids;
    }();
    const Json expected = c.checkpoint(*mirror);

    MirrorLink next = test::mirrorLinkWith(/*uploadsBeforeProviderReady=*/true);
    mirror->bind(next.connection);
    const Json begin = test::sentBeginFrame(next);
    EXPECT_EQ(begin["checkpoint"], expected);
    EXPECT_EQ(begin["finishing"], c.finishing);
    EXPECT_EQ(mirror->command(), c.command);
    EXPECT_EQ(mirror->appliedCommand(), 0u);
    EXPECT_EQ(mirror->recoveryPending(), c.recoveryPending);
    EXPECT_EQ(mirror->legacyRestore().has_value(), c.legacy);
    if (c.legacy) {
      EXPECT_EQ(mirror->legacyRestore()->second, pendingIDs);
    }
    EXPECT_EQ(mirror->outbox().size(), pendingIDs.size()) << "the outbox survives the binding";
    EXPECT_FALSE(mirror->epoch().has_value());
    next.connection->cancelImmediately();
    link.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, BindingResetsThePerConnectionStateAndCutsThePreviousConnection) {
  establish(link);
  mirror->receive(test::reviewFrame("started"));
  mirror->receive(test::completedFrame());
  ASSERT_TRUE(mirror->epoch().has_value());
  ASSERT_TRUE(mirror->terminal());
  const uint64_t before = mirror->generation();
  const std::size_t undoWithdrawals = record->undoOffers.size();

  MirrorLink next;
  mirror->bind(next.connection);
  EXPECT_TRUE(link.connection->isCancelled());
  EXPECT_FALSE(next.connection->isCancelled());
  EXPECT_EQ(mirror->generation(), before + 1);
  EXPECT_FALSE(mirror->epoch().has_value());
  EXPECT_EQ(mirror->remoteRevision(), 0u);
  EXPECT_FALSE(mirror->pending());
  EXPECT_FALSE(mirror->terminal());
  EXPECT_FALSE(mirror->history().historyEnabled());
  EXPECT_TRUE(mirror->history().remoteHistory().empty());
  EXPECT_EQ(mirror->serverAcceptedForEvidence(), mirror->checkpoint()->accepted);
  EXPECT_TRUE(mirror->recoveryPending()) << "a kept checkpoint waits for the service to take it over";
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
  EXPECT_EQ(mirror->connection(), next.connection);
  EXPECT_EQ(mirror->generation(), 2u);
  EXPECT_FALSE(mirror->epoch().has_value());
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
  EXPECT_TRUE(mirror->restoredEditIDsWithoutWireIdentity().count(kLocalEditID));
  EXPECT_FALSE(mirror->outbox().front().entryEditID.has_value());
  // ...the mirror keeps it in its own draft...
  EXPECT_EQ(mirror->confirmed()->history->entries.front().edit_id, std::optional<std::string>(kLocalEditID));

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

// --- The control queue -----------------------------------------------------------

TEST_F(DraftMirrorBindingTest, NewerEvidenceOfOneEpochReplacesTheWaitingOne) {
  mirror->bind(link.connection);
  auto evidence = [](const char* epoch, const char* text) {
    return Json{{"type", "draft.evidence"}, {"epoch", epoch}, {"text", text}, {"audio_ms", 10}};
  };
  mirror->enqueue(evidence(kEpoch, "hel"));
  mirror->enqueue(evidence(kEpoch, "hello"));
  ASSERT_EQ(mirror->controls().size(), 1u);
  EXPECT_EQ(mirror->controls()[0].evidenceEpoch, std::optional<std::string>(kEpoch));
  // Another control in between, or another epoch, keeps the earlier one.
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  mirror->enqueue(evidence(kEpoch, "hello wor"));
  mirror->enqueue(evidence(kOtherEpoch, "hello world"));
  mirror->enqueue(evidence(kOtherEpoch, "hello world!"));
  ASSERT_EQ(mirror->controls().size(), 4u);
  EXPECT_FALSE(mirror->controls()[1].evidenceEpoch.has_value());

  run();
  EXPECT_TRUE(mirror->controls().empty());
  std::vector<std::string> sent;
  for (const auto& control : link.controls()) sent.push_back(control.value("text", control.value("type", "")));
  EXPECT_EQ(sent, (std::vector<std::string>{"hello", "draft.stop", "hello wor", "hello world!"}));
  EXPECT_FALSE(mirror->senderRunning());
}

TEST_F(DraftMirrorBindingTest, TheSixtyFifthControlIsRefusedAndCutsTheConnection) {
  struct Case {
    const char* name;
    bool lastIsEvidence;
    Json extra;
    bool cut;
  };
  const Json evidence = {{"type", "draft.evidence"}, {"epoch", kEpoch}, {"text", "newer"}, {"audio_ms", 1}};
  const std::vector<Case> cases = {
      {"a 65th control", false, Json{{"type", "draft.stop"}, {"epoch", kEpoch}}, true},
      {"newer evidence replacing the 64th", true, evidence, false},
      {"evidence after 64 other controls", false, evidence, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorLink fresh;
    mirror->bind(fresh.connection);
    for (int i = 0; i < 63; ++i) mirror->enqueue(Json{{"type", "draft.applied"}, {"epoch", kEpoch}, {"revision", i}});
    mirror->enqueue(c.lastIsEvidence ? Json{{"type", "draft.evidence"}, {"epoch", kEpoch}, {"text", "old"}, {"audio_ms", 0}}
                                     : Json{{"type", "draft.applied"}, {"epoch", kEpoch}, {"revision", 63}});
    ASSERT_EQ(mirror->controls().size(), 64u);
    ASSERT_FALSE(fresh.connection->isCancelled());

    mirror->enqueue(c.extra);
    EXPECT_EQ(mirror->controls().size(), 64u);
    EXPECT_EQ(fresh.connection->isCancelled(), c.cut);
    if (!c.cut) {
      EXPECT_NE(mirror->controls().back().text.find("newer"), std::string::npos);
    }
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, AControlThatCannotBeSentIsDroppedAndCutsTheConnection) {
  // Not JSON text: ill-formed UTF-8.
  mirror->bind(link.connection);
  mirror->enqueue(Json{{"type", "draft.evidence"}, {"epoch", kEpoch}, {"text", "caf\xC3"}, {"audio_ms", 1}});
  EXPECT_TRUE(mirror->controls().empty());
  EXPECT_TRUE(link.connection->isCancelled());

  // Unbound: nothing to send on, nothing kept.
  auto unbound = test::makeRecordedMirror(std::make_shared<MirrorRecord>());
  unbound->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  EXPECT_TRUE(unbound->controls().empty());
  EXPECT_FALSE(unbound->senderRunning());

  // Cancelled: dropped.
  MirrorLink next;
  mirror->bind(next.connection);
  mirror->cancel();
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  EXPECT_TRUE(mirror->controls().empty());
  run();
  EXPECT_TRUE(next.controls().empty());
}

TEST_F(DraftMirrorBindingTest, ControlsGoOutOneAtATimeAndStopWithTheirBinding) {
  auto socket = std::make_shared<GatedSocket>();
  auto gated = ServerDictationConnection::make(socket, SpeechStreamMode::endpointing, false, nullptr, std::nullopt,
                                               platform::Runtime::scheduler(), platform::MainLoop::shared());
  mirror->bind(gated);
  for (const char* type : {"draft.stop", "draft.applied", "draft.history.enable"})
    mirror->enqueue(Json{{"type", type}, {"epoch", kEpoch}});
  run();
  // The first send is in flight; the others wait for it.
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop"}));
  EXPECT_EQ(mirror->controls().size(), 2u);
  socket->releaseOne();
  run();
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop", "draft.applied"}));

  // A new binding while a send is in flight: the rest of the old queue never
  // goes out, on either connection.
  mirror->bind(link.connection);
  EXPECT_TRUE(mirror->controls().empty());
  socket->releaseOne();
  run();
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop", "draft.applied"}));
  EXPECT_TRUE(link.controls().empty());

  // The new binding starts its own sender.
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  run();
  EXPECT_EQ(link.controlTypes(), (std::vector<std::string>{"draft.stop"}));
  EXPECT_FALSE(mirror->senderRunning());
  link.connection->cancelImmediately();
  run();
}

TEST_F(DraftMirrorBindingTest, AFailedSendCutsTheConnectionAndKeepsTheRestQueued) {
  auto socket = std::make_shared<GatedSocket>();
  socket->failSends = true;
  auto failing = ServerDictationConnection::make(socket, SpeechStreamMode::endpointing, false, nullptr, std::nullopt,
                                                 platform::Runtime::scheduler(), platform::MainLoop::shared());
  mirror->bind(failing);
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  mirror->enqueue(Json{{"type", "draft.applied"}, {"epoch", kEpoch}});
  run();
  EXPECT_TRUE(failing->isCancelled());
  ASSERT_EQ(mirror->controls().size(), 1u);
  EXPECT_NE(mirror->controls()[0].text.find("draft.applied"), std::string::npos);
  EXPECT_FALSE(mirror->senderRunning());
  // A later control starts a new sender, which meets the same end.
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  EXPECT_TRUE(mirror->senderRunning());
  run();
  EXPECT_FALSE(mirror->senderRunning());
}

TEST_F(DraftMirrorBindingTest, AReleasedMirrorsSenderEndsAtItsNextCheck) {
  auto socket = std::make_shared<GatedSocket>();
  auto gated = ServerDictationConnection::make(socket, SpeechStreamMode::endpointing, false, nullptr, std::nullopt,
                                               platform::Runtime::scheduler(), platform::MainLoop::shared());
  mirror->bind(gated);
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  mirror->enqueue(Json{{"type", "draft.applied"}, {"epoch", kEpoch}});
  run();
  std::weak_ptr<ServerDictationMirror> weak = mirror;
  mirror.reset();
  EXPECT_TRUE(weak.expired()) << "the sender holds the mirror weakly";
  socket->releaseOne();
  run();
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop"}));
  EXPECT_FALSE(gated->isCancelled()) << "releasing the mirror cancels nothing";
  gated->cancelImmediately();
  run();
}

// --- Edit controls ---------------------------------------------------------------

TEST_F(DraftMirrorBindingTest, EachEditKindBecomesItsControl) {
  establish(link);
  const auto p = protection("p1", 0, {"Hello"});

  mirror->sendUndo({.id = kEditA,
                    .entry = 5,
                    .raw = "hello world",
                    .entryEditID = kLocalEditID,
                    .savedRedo = DictationRedoEntry{kRedoID, "Hello world", {p}}},
                   3);
  mirror->sendUndo({.id = kEditB,
                    .raw = "hello world",
                    .redoEntryID = kRedoID,
                    .redoBefore = DictationRedoEntry{kEditB, "Hello", {p}}},
                   4);
  PendingUndo deletion{.id = kEditA,
                       .raw = "hello world",
                       .result = test::checkpointOf("hello world", "Hello", "hello world"),
                       .deleteBefore = "Hello world",
                       .deleteProtections = std::vector<ProtectedCorrection>{p}};
  mirror->sendUndo(deletion, 5);
  deletion.deleteProtections.reset();
  mirror->sendUndo(deletion, 6);
  run();

  const Json protections = Json::array({p});
  const std::vector<Json> expected = {
      {{"type", "draft.history.undo"},
       {"epoch", kEpoch},
       {"command", 3},
       {"edit_id", kEditA},
       {"entry", 5},
       {"raw", "hello world"},
       {"redo_state", {{"id", kRedoID}, {"text", "Hello world"}, {"protections", protections}}},
       {"entry_edit_id", kLocalEditID}},
      {{"type", "draft.history.redo"},
       {"epoch", kEpoch},
       {"command", 4},
       {"edit_id", kEditB},
       {"entry", kRedoID},
       {"raw", "hello world"},
       {"before", {{"text", "Hello"}, {"protections", protections}}}},
      {{"type", "draft.word.delete"},
       {"epoch", kEpoch},
       {"command", 5},
       {"edit_id", kEditA},
       {"before", "Hello world"},
       {"text", "Hello"},
       {"raw", "hello world"},
       {"protections", protections}},
      {{"type", "draft.word.delete"},
       {"epoch", kEpoch},
       {"command", 6},
       {"edit_id", kEditA},
       {"before", "Hello world"},
       {"text", "Hello"},
       {"raw", "hello world"},
       {"protections", Json::array()}},
  };
  std::vector<Json> sent;
  for (auto& control : link.controls())
    if (control.value("type", "") != "draft.applied") sent.push_back(std::move(control));
  EXPECT_EQ(sent, expected);

  // The sync events name the edit, not the command number.
  ASSERT_EQ(record->eventsNamed("undo_sync").size(), 1u);
  EXPECT_EQ(record->eventsNamed("undo_sync")[0],
            (ServerDictationMirror::Fields{{"phase", "transmitted"}, {"command", kEditA}}));
  EXPECT_EQ(record->eventsNamed("redo_sync")[0],
            (ServerDictationMirror::Fields{{"phase", "transmitted"}, {"command", kEditB}}));
  EXPECT_EQ(record->eventsNamed("word_delete_sync").size(), 2u);
  link.connection->cancelImmediately();
  run();
}

TEST_F(DraftMirrorBindingTest, EditControlsFollowTheServicesCapabilities) {
  enum class Kind { undo, redo, deletion };
  enum class Outcome { sent, resync, nothing };
  struct Case {
    const char* name;
    std::function<void(SnapshotSpec&)> capabilities;
    Kind kind;
    std::function<void(PendingUndo&)> adjust;
    Outcome outcome;
    std::vector<std::string> absentKeys;
    bool restoreLocalEditID = false;
  };
  auto none = [](SnapshotSpec&) {};
  auto keep = [](PendingUndo&) {};
  const std::string badUTF8 = "caf\xC3";
  const std::vector<Case> cases = {
      {"no edit receipts", [](SnapshotSpec& s) { s.editVersion.reset(); }, Kind::undo, keep, Outcome::resync, {}},
      {"redo without redo support", [](SnapshotSpec& s) { s.redoVersion.reset(); }, Kind::redo, keep,
       Outcome::resync, {}},
      {"deletion without word edits", [](SnapshotSpec& s) { s.wordEditVersion.reset(); }, Kind::deletion, keep,
       Outcome::resync, {}},
      {"deletion with word edit version 2", [](SnapshotSpec& s) { s.wordEditVersion = 2; }, Kind::deletion, keep,
       Outcome::resync, {}},
      {"undo without word edits names no entry edit", [](SnapshotSpec& s) { s.wordEditVersion.reset(); },
       Kind::undo, keep, Outcome::sent, {"entry_edit_id"}},
      {"undo without redo support carries no redo state", [](SnapshotSpec& s) { s.redoVersion.reset(); },
       Kind::undo, keep, Outcome::sent, {"redo_state"}},
      {"undo of an entry restored without wire identity", none, Kind::undo, keep, Outcome::sent,
       {"entry_edit_id"}, true},
      {"undo whose redo state has no JSON form still goes", none, Kind::undo,
       [badUTF8](PendingUndo& e) { e.savedRedo->text = badUTF8; }, Outcome::sent, {"redo_state"}},
      {"redo whose protections have no JSON form", none, Kind::redo,
       [badUTF8](PendingUndo& e) { e.redoBefore->protections[0].words = {badUTF8}; }, Outcome::nothing, {}},
      {"deletion whose protections have no JSON form", none, Kind::deletion,
       [badUTF8](PendingUndo& e) { e.deleteProtections->at(0).words = {badUTF8}; }, Outcome::nothing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshMirror();
    MirrorLink fresh;
    if (c.restoreLocalEditID) {
      mirror->restore(test::checkpointOf(
          "hello world", "Hello world", "hello world",
          DictationHistoryCheckpoint{1, "Hello world", {{1, "hello world", {}, std::string(kLocalEditID)}}, {}}));
    }
    SnapshotSpec shape = acceptedDraft();
    c.capabilities(shape);
    establish(fresh, shape);
    ASSERT_TRUE(mirror->epoch().has_value());

    PendingUndo edit;
    edit.id = kEditA;
    edit.raw = "hello world";
    const auto p = protection("p1", 0, {"Hello"});
    switch (c.kind) {
      case Kind::undo:
        edit.entry = 1;
        edit.entryEditID = kLocalEditID;
        edit.savedRedo = DictationRedoEntry{kRedoID, "Hello world", {p}};
        break;
      case Kind::redo:
        edit.redoEntryID = kRedoID;
        edit.redoBefore = DictationRedoEntry{kEditA, "Hello", {p}};
        break;
      case Kind::deletion:
        edit.deleteBefore = "Hello world";
        edit.deleteProtections = std::vector<ProtectedCorrection>{p};
        break;
    }
    c.adjust(edit);
    const auto before = fresh.controls().size();
    mirror->sendUndo(edit, 1);
    run();
    const auto sent = fresh.controls();
    switch (c.outcome) {
      case Outcome::sent: {
        ASSERT_EQ(sent.size(), before + 1);
        for (const auto& key : c.absentKeys) EXPECT_FALSE(sent.back().contains(key)) << key;
        EXPECT_EQ(record->resyncs, 0);
        break;
      }
      case Outcome::resync:
        EXPECT_EQ(sent.size(), before);
        EXPECT_EQ(record->resyncs, 1);
        EXPECT_TRUE(fresh.connection->isCancelled());
        EXPECT_EQ(mirror->connection(), nullptr);
        break;
      case Outcome::nothing:
        EXPECT_EQ(sent.size(), before);
        EXPECT_EQ(record->resyncs, 0);
        EXPECT_FALSE(fresh.connection->isCancelled());
        EXPECT_TRUE(record->eventsNamed("redo_sync").empty());
        EXPECT_TRUE(record->eventsNamed("word_delete_sync").empty());
        break;
    }
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, AnEditMadeBeforeTheEpochWaitsForIt) {
  mirror->restore(test::checkpointOf("hello world", "Hello world", "hello world"));
  mirror->bind(link.connection);
  PendingUndo edit;
  edit.id = kEditA;
  edit.deleteBefore = "Hello world";
  mirror->sendUndo(edit, 1);
  run();
  EXPECT_TRUE(link.controls().empty());
  EXPECT_EQ(record->resyncs, 0);
  EXPECT_TRUE(record->eventsNamed("word_delete_sync").empty());
}

// --- Evidence --------------------------------------------------------------------

TEST_F(DraftMirrorBindingTest, EvidenceGoesOutOnlyWhileTheServiceHasAcceptedNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // consumed in order
    SnapshotSpec draft;
    std::vector<std::string> sent;
    std::optional<std::string> remembered;
  };
  SnapshotSpec nothingAccepted;
  nothingAccepted.tail = "hel";
  const std::string limit(ServerDictationMirror::kMaximumEvidenceBytes, 'a');
  const std::string over = limit + "a";
  const std::vector<Case> cases = {
      {"the same text twice", {"hello", "hello"}, nothingAccepted, {"hello"}, "hello"},
      {"a new text after an old one", {"hello", "hello there"}, nothingAccepted, {"hello", "hello there"},
       "hello there"},
      {"16,384 bytes", {limit}, nothingAccepted, {limit}, limit},
      {"16,385 bytes", {over}, nothingAccepted, {}, over},
      {"after the service accepted text", {"hello"}, acceptedDraft(), {}, "hello"},
      {"an empty text", {""}, nothingAccepted, {}, std::nullopt},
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
    if (c.remembered) {
      ASSERT_TRUE(mirror->latestEvidence().has_value());
      EXPECT_EQ(mirror->latestEvidence()->first, *c.remembered);
      EXPECT_EQ(mirror->latestEvidence()->second, 1200);
    } else {
      EXPECT_FALSE(mirror->latestEvidence().has_value());
    }
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftMirrorBindingTest, EvidenceWaitsForTheEpochAndStopsWithTheRecording) {
  mirror->bind(link.connection);
  mirror->consume("", "hello", 800);
  run();
  EXPECT_TRUE(link.controls().empty());
  ASSERT_TRUE(mirror->latestEvidence().has_value());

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
  EXPECT_EQ(mirror->latestEvidence()->first, "hello there");

  mirror->cancel();
  mirror->consume("", "after the end", 950);
  EXPECT_EQ(mirror->latestEvidence()->first, "hello there");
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
  EXPECT_EQ(mirror->epoch(), std::optional<std::string>(kEpoch));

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
  EXPECT_FALSE(mirror->epoch().has_value());
  EXPECT_EQ(mirror->remoteRevision(), 0u);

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
  ASSERT_EQ(mirror->outbox().size(), 1u);
  const auto acceptedText = mirror->checkpoint()->accepted.text;
  const auto confirmedText = mirror->confirmed()->accepted.text;
  const auto history = mirror->checkpoint()->history;
  const uint64_t generation = mirror->generation();
  mirror->enqueue(Json{{"type", "draft.stop"}, {"epoch", kEpoch}});
  const auto sentBefore = link.controls().size();

  mirror->startAudioBranch(12345);
  for (const auto* kept : {&*mirror->checkpoint(), &*mirror->confirmed(), &mirror->outbox()[0].result}) {
    EXPECT_EQ(kept->accepted.raw, "");
    EXPECT_EQ(kept->visible_raw, "");
  }
  EXPECT_EQ(mirror->outbox()[0].raw, "");
  EXPECT_EQ(mirror->checkpoint()->accepted.text, acceptedText);
  EXPECT_EQ(mirror->confirmed()->accepted.text, confirmedText);
  EXPECT_EQ(mirror->checkpoint()->history, history);
  EXPECT_EQ(mirror->rawAccumulator().transcript(), "");
  EXPECT_EQ(mirror->generation(), generation + 1);
  EXPECT_TRUE(link.connection->isCancelled());
  EXPECT_EQ(mirror->connection(), nullptr);
  EXPECT_FALSE(mirror->epoch().has_value());
  EXPECT_TRUE(mirror->controls().empty());
  EXPECT_FALSE(mirror->latestEvidence().has_value());
  EXPECT_EQ(mirror->lastEvidence(), "");
  EXPECT_TRUE(mirror->restoredDraftIsAuthoritative());

  // Nothing goes out: not the queued control, not evidence, not the edit.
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
  EXPECT_EQ(deletions[0]["raw"], "");
  EXPECT_TRUE(next.controlsOfType("draft.evidence").empty());
  next.connection->cancelImmediately();
  run();
}

}  // namespace
}  // namespace rz
