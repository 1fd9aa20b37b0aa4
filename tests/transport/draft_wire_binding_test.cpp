// The draft's wire binding on its own: the control queue and its sender, the
// three edit controls as the service's capabilities allow them, and the
// on-device evidence kept for the next epoch.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "platform/main_loop.h"
#include "transport/DraftWireBinding.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using test::acceptedDraft;
using test::kEpoch;
using test::kOtherEpoch;
using test::MirrorLink;
using test::protection;
using test::SnapshotSpec;
using Json = nlohmann::json;
using EditSend = DraftWireBinding::EditSend;

constexpr const char* kEditA = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kEditB = "b0000000-0000-4000-8000-00000000000b";
constexpr const char* kRedoID = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* kLocalEditID = "d0000000-0000-4000-8000-00000000000d";

Json stop() { return Json{{"type", "draft.stop"}, {"epoch", kEpoch}}; }

Json evidence(const char* epoch, const std::string& text, int64_t audio = 10) {
  return Json{{"type", "draft.evidence"}, {"epoch", epoch}, {"text", text}, {"audio_ms", audio}};
}

// A message connection whose text sends wait until the test lets each one
// through, so a control can be caught in flight; or that fails every send.
// Main thread only.
class GatedSocket final : public SpeechStreamWebSocketConnecting {
 public:
  std::optional<SpeechStreamSessionError> preparationError() const override { return std::nullopt; }
  bool audioReceiptsSupported() const override { return false; }
  platform::Task<void> connect(uint64_t, platform::CancellationToken) override { co_return; }
  platform::Task<void> sendText(std::string text) override {
    attempted.push_back(Json::parse(text).value("type", ""));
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
  std::vector<std::string> attempted;  // the type of every send tried, in order
  std::vector<std::string> started;
  std::vector<std::function<void()>> held;
};

std::shared_ptr<ServerDictationConnection> connectionOver(const std::shared_ptr<GatedSocket>& socket) {
  return ServerDictationConnection::make(socket, SpeechStreamMode::endpointing, false, nullptr, std::nullopt,
                                         platform::Runtime::scheduler(), platform::MainLoop::shared());
}

class DraftWireBindingTest : public test::DraftMirrorLoopFixture {
 public:  // the table cases arrange the fixture
  void TearDown() override {
    link.connection->cancelImmediately();
    run();
  }

  // Attaches `to` and fixes the epoch and capabilities of `shape`'s frame.
  void establish(MirrorLink& to, const SnapshotSpec& shape = acceptedDraft()) {
    binding->attach(to.connection);
    ASSERT_TRUE(binding->acceptEpoch(Json::parse(test::snapshotFrame(shape))));
  }

  // The text (evidence) or type of every control that reached `to`.
  static std::vector<std::string> sent(const MirrorLink& to) {
    std::vector<std::string> result;
    for (const auto& control : to.controls()) result.push_back(control.value("text", control.value("type", "")));
    return result;
  }

  std::shared_ptr<DraftWireBinding> binding = DraftWireBinding::make();
  MirrorLink link;
};

// --- The epoch -------------------------------------------------------------------

TEST_F(DraftWireBindingTest, TheFirstFrameFixesTheEpochAndTheCapabilities) {
  struct Case {
    const char* name;
    std::function<void(SnapshotSpec&)> shape;
    std::optional<SpeechStreamSessionError::Kind> failure;
    DraftEditCapabilities capabilities;
  };
  const std::vector<Case> cases = {
      {"all three", [](SnapshotSpec&) {}, std::nullopt, {true, true, true}},
      {"none", [](SnapshotSpec& s) { s.editVersion.reset(); s.wordEditVersion.reset(); s.redoVersion.reset(); },
       std::nullopt, {false, false, false}},
      {"word edits of another version are not word edits", [](SnapshotSpec& s) { s.wordEditVersion = 2; },
       std::nullopt, {true, false, true}},
      {"edit receipts as 1.0", [](SnapshotSpec& s) { s.editVersion = 1.0; },
       SpeechStreamSessionError::Kind::invalidHandshake, {}},
      {"redo as \"1\"", [](SnapshotSpec& s) { s.redoVersion = "1"; }, SpeechStreamSessionError::Kind::invalidHandshake,
       {}},
      {"an epoch that is no UUID", [](SnapshotSpec& s) { s.epoch = "epoch"; },
       SpeechStreamSessionError::Kind::malformedEvent, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binding = DraftWireBinding::make();
    binding->attach(link.connection);
    SnapshotSpec shape = acceptedDraft();
    c.shape(shape);
    const Json frame = Json::parse(test::snapshotFrame(shape));
    bool first = false;
    EXPECT_EQ(test::failure([&] { first = binding->acceptEpoch(frame); }), c.failure);
    if (c.failure) continue;
    EXPECT_TRUE(first);
    EXPECT_EQ(binding->epoch(), std::optional<std::string>(kEpoch));
    EXPECT_EQ(binding->capabilities().editReceipts, c.capabilities.editReceipts);
    EXPECT_EQ(binding->capabilities().wordEdits, c.capabilities.wordEdits);
    EXPECT_EQ(binding->capabilities().redo, c.capabilities.redo);
    // Later frames of the binding must carry the same epoch.
    EXPECT_FALSE(binding->acceptEpoch(frame));
    SnapshotSpec other = acceptedDraft();
    other.epoch = kOtherEpoch;
    EXPECT_EQ(test::failure([&] { binding->acceptEpoch(Json::parse(test::snapshotFrame(other))); }),
              SpeechStreamSessionError::Kind::malformedEvent);
  }
}

// --- The control queue -----------------------------------------------------------

TEST_F(DraftWireBindingTest, NewerEvidenceOfOneEpochReplacesTheWaitingOne) {
  binding->attach(link.connection);
  binding->send(evidence(kEpoch, "hel"));
  binding->send(evidence(kEpoch, "hello"));
  // Another control in between, or another epoch, keeps the earlier one.
  binding->send(stop());
  binding->send(evidence(kEpoch, "hello wor"));
  binding->send(evidence(kOtherEpoch, "hello world"));
  binding->send(evidence(kOtherEpoch, "hello world!"));
  EXPECT_TRUE(link.controls().empty()) << "nothing goes out inside the call that queued it";
  run();
  EXPECT_EQ(sent(link), (std::vector<std::string>{"hello", "draft.stop", "hello wor", "hello world!"}));
}

TEST_F(DraftWireBindingTest, TheSixtyFifthControlIsRefusedAndCutsTheConnection) {
  struct Case {
    const char* name;
    bool lastIsEvidence;
    Json extra;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"a 65th control", false, stop(), true},
      {"newer evidence replacing the 64th", true, evidence(kEpoch, "newer"), false},
      {"evidence after 64 other controls", false, evidence(kEpoch, "newer"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorLink fresh;
    binding->attach(fresh.connection);
    for (int i = 0; i < 63; ++i) binding->send(Json{{"type", "draft.applied"}, {"epoch", kEpoch}, {"revision", i}});
    binding->send(c.lastIsEvidence ? evidence(kEpoch, "old")
                                   : Json{{"type", "draft.applied"}, {"epoch", kEpoch}, {"revision", 63}});
    ASSERT_FALSE(fresh.connection->isCancelled());

    binding->send(c.extra);
    EXPECT_EQ(fresh.connection->isCancelled(), c.cut);
    if (!c.cut) {
      run();
      const auto controls = fresh.controls();
      ASSERT_EQ(controls.size(), 64u);
      EXPECT_EQ(controls.back().value("text", ""), "newer");
    }
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftWireBindingTest, AControlThatCannotBeSentIsDroppedAndCutsTheConnection) {
  // Not JSON text: ill-formed UTF-8.
  binding->attach(link.connection);
  binding->send(evidence(kEpoch, "caf\xC3"));
  EXPECT_TRUE(link.connection->isCancelled());
  run();
  EXPECT_TRUE(link.controls().empty());

  // Unbound: nothing to send on, nothing kept for a later binding.
  auto unbound = DraftWireBinding::make();
  unbound->send(stop());
  MirrorLink later;
  unbound->attach(later.connection);
  run();
  EXPECT_TRUE(later.controls().empty());

  // Closed: dropped, and the connection cut.
  MirrorLink next;
  binding->attach(next.connection);
  binding->close();
  EXPECT_TRUE(next.connection->isCancelled());
  EXPECT_EQ(binding->connection(), nullptr);
  binding->send(stop());
  run();
  EXPECT_TRUE(next.controls().empty());
  later.connection->cancelImmediately();
  run();
}

TEST_F(DraftWireBindingTest, ControlsGoOutOneAtATimeAndStopWithTheirBinding) {
  auto socket = std::make_shared<GatedSocket>();
  auto gated = connectionOver(socket);
  binding->attach(gated);
  for (const char* type : {"draft.stop", "draft.applied", "draft.history.enable"})
    binding->send(Json{{"type", type}, {"epoch", kEpoch}});
  run();
  // The first send is in flight; the others wait for it.
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop"}));
  socket->releaseOne();
  run();
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop", "draft.applied"}));

  // A new binding while a send is in flight: the rest of the old queue never
  // goes out, on either connection.
  const uint64_t generation = binding->generation();
  EXPECT_EQ(binding->attach(link.connection), generation + 1);
  EXPECT_TRUE(gated->isCancelled());
  socket->releaseOne();
  run();
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop", "draft.applied"}));
  EXPECT_TRUE(link.controls().empty());

  // The new binding starts its own sender.
  binding->send(stop());
  run();
  EXPECT_EQ(link.controlTypes(), (std::vector<std::string>{"draft.stop"}));
  // And once that sender is done, the next control starts another.
  binding->send(Json{{"type", "draft.applied"}, {"epoch", kEpoch}});
  run();
  EXPECT_EQ(link.controlTypes(), (std::vector<std::string>{"draft.stop", "draft.applied"}));
}

TEST_F(DraftWireBindingTest, AFailedSendCutsTheConnectionAndKeepsTheRestQueued) {
  auto socket = std::make_shared<GatedSocket>();
  socket->failSends = true;
  auto failing = connectionOver(socket);
  binding->attach(failing);
  binding->send(stop());
  binding->send(Json{{"type", "draft.applied"}, {"epoch", kEpoch}});
  run();
  EXPECT_TRUE(failing->isCancelled());
  EXPECT_EQ(socket->attempted, (std::vector<std::string>{"draft.stop"}));
  // A later control starts a new sender, which tries the kept control first
  // and meets the same end.
  binding->send(Json{{"type", "draft.history.enable"}, {"epoch", kEpoch}});
  run();
  EXPECT_EQ(socket->attempted, (std::vector<std::string>{"draft.stop", "draft.applied"}));
}

TEST_F(DraftWireBindingTest, AReleasedBindingsSenderEndsAtItsNextCheck) {
  auto socket = std::make_shared<GatedSocket>();
  auto gated = connectionOver(socket);
  binding->attach(gated);
  binding->send(stop());
  binding->send(Json{{"type", "draft.applied"}, {"epoch", kEpoch}});
  run();
  std::weak_ptr<DraftWireBinding> weak = binding;
  binding.reset();
  EXPECT_TRUE(weak.expired()) << "the sender holds the binding weakly";
  socket->releaseOne();
  run();
  EXPECT_EQ(socket->startedTypes(), (std::vector<std::string>{"draft.stop"}));
  EXPECT_FALSE(gated->isCancelled()) << "releasing the binding cancels nothing";
  gated->cancelImmediately();
  run();
}

TEST_F(DraftWireBindingTest, DetachingOrBranchingDropsTheQueueAndCutsTheConnection) {
  struct Case {
    const char* name;
    std::function<void(DraftWireBinding&)> drop;
  };
  const std::vector<Case> cases = {
      {"detach", [](DraftWireBinding& b) { EXPECT_TRUE(b.detach()); }},
      {"branch", [](DraftWireBinding& b) { b.branch(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorLink fresh;
    establish(fresh);
    binding->send(stop());
    const uint64_t generation = binding->generation();
    c.drop(*binding);
    EXPECT_TRUE(fresh.connection->isCancelled());
    EXPECT_EQ(binding->connection(), nullptr);
    EXPECT_FALSE(binding->epoch().has_value());
    EXPECT_EQ(binding->generation(), generation + 1);
    run();
    EXPECT_TRUE(fresh.controls().empty()) << "the queued control never goes out";
    EXPECT_FALSE(binding->detach()) << "nothing is bound any more";
    EXPECT_EQ(binding->generation(), generation + 1);
  }
}

// --- Edit controls ---------------------------------------------------------------

TEST_F(DraftWireBindingTest, EachEditKindBecomesItsControl) {
  establish(link);
  const auto p = protection("p1", 0, {"Hello"});

  EXPECT_EQ(binding->sendEdit({.id = kEditA,
                               .entry = 5,
                               .raw = "hello world",
                               .entryEditID = kLocalEditID,
                               .savedRedo = DictationRedoEntry{kRedoID, "Hello world", {p}}},
                              3, /*nameEntry=*/true),
            EditSend::sent);
  EXPECT_EQ(binding->sendEdit({.id = kEditB,
                               .raw = "hello world",
                               .redoEntryID = kRedoID,
                               .redoBefore = DictationRedoEntry{kEditB, "Hello", {p}}},
                              4, true),
            EditSend::sent);
  PendingUndo deletion{.id = kEditA,
                       .raw = "hello world",
                       .result = test::checkpointOf("hello world", "Hello", "hello world"),
                       .deleteBefore = "Hello world",
                       .deleteProtections = std::vector<ProtectedCorrection>{p}};
  EXPECT_EQ(binding->sendEdit(deletion, 5, true), EditSend::sent);
  deletion.deleteProtections.reset();
  EXPECT_EQ(binding->sendEdit(deletion, 6, true), EditSend::sent);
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
  EXPECT_EQ(link.controls(), expected);
}

TEST_F(DraftWireBindingTest, EditControlsFollowTheServicesCapabilities) {
  enum class Kind { undo, redo, deletion };
  struct Case {
    const char* name;
    std::function<void(SnapshotSpec&)> capabilities;
    Kind kind;
    std::function<void(PendingUndo&)> adjust;
    EditSend outcome;
    std::vector<std::string> absentKeys;
    bool nameEntry = true;
  };
  auto none = [](SnapshotSpec&) {};
  auto keep = [](PendingUndo&) {};
  const std::string badUTF8 = "caf\xC3";
  const std::vector<Case> cases = {
      {"no edit receipts", [](SnapshotSpec& s) { s.editVersion.reset(); }, Kind::undo, keep,
       EditSend::needsResynchronization, {}},
      {"redo without redo support", [](SnapshotSpec& s) { s.redoVersion.reset(); }, Kind::redo, keep,
       EditSend::needsResynchronization, {}},
      {"deletion without word edits", [](SnapshotSpec& s) { s.wordEditVersion.reset(); }, Kind::deletion, keep,
       EditSend::needsResynchronization, {}},
      {"deletion with word edit version 2", [](SnapshotSpec& s) { s.wordEditVersion = 2; }, Kind::deletion, keep,
       EditSend::needsResynchronization, {}},
      {"undo without word edits names no entry edit", [](SnapshotSpec& s) { s.wordEditVersion.reset(); },
       Kind::undo, keep, EditSend::sent, {"entry_edit_id"}},
      {"undo without redo support carries no redo state", [](SnapshotSpec& s) { s.redoVersion.reset(); },
       Kind::undo, keep, EditSend::sent, {"redo_state"}},
      {"undo of an entry the service was not told", none, Kind::undo, keep, EditSend::sent, {"entry_edit_id"},
       false},
      {"undo whose redo state has no JSON form still goes", none, Kind::undo,
       [badUTF8](PendingUndo& e) { e.savedRedo->text = badUTF8; }, EditSend::sent, {"redo_state"}},
      {"redo whose protections have no JSON form", none, Kind::redo,
       [badUTF8](PendingUndo& e) { e.redoBefore->protections[0].words = {badUTF8}; }, EditSend::unencodable, {}},
      {"deletion whose protections have no JSON form", none, Kind::deletion,
       [badUTF8](PendingUndo& e) { e.deleteProtections->at(0).words = {badUTF8}; }, EditSend::unencodable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binding = DraftWireBinding::make();
    MirrorLink fresh;
    SnapshotSpec shape = acceptedDraft();
    c.capabilities(shape);
    establish(fresh, shape);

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
    EXPECT_EQ(binding->sendEdit(edit, 1, c.nameEntry), c.outcome);
    run();
    const auto sent = fresh.controls();
    if (c.outcome == EditSend::sent) {
      ASSERT_EQ(sent.size(), 1u);
      for (const auto& key : c.absentKeys) EXPECT_FALSE(sent.back().contains(key)) << key;
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // The binding leaves the cut to its owner.
    EXPECT_FALSE(fresh.connection->isCancelled());
    fresh.connection->cancelImmediately();
    run();
  }
}

TEST_F(DraftWireBindingTest, AnEditMadeBeforeTheEpochWaitsForIt) {
  binding->attach(link.connection);
  PendingUndo edit;
  edit.id = kEditA;
  edit.deleteBefore = "Hello world";
  EXPECT_EQ(binding->sendEdit(edit, 1, true), EditSend::waitingForEpoch);
  run();
  EXPECT_TRUE(link.controls().empty());
}

// --- Evidence --------------------------------------------------------------------

TEST_F(DraftWireBindingTest, EvidenceIsKeptForTheNextEpochUntilABranch) {
  struct Case {
    const char* name;
    std::function<void(DraftWireBinding&)> between;  // after the offers, before the next epoch
    std::vector<std::string> replayed;
  };
  const std::vector<Case> cases = {
      {"the latest text, sent or not", [](DraftWireBinding&) {}, {"hello there"}},
      {"an empty text keeps the one before", [](DraftWireBinding& b) { b.offerEvidence("", 5, true); },
       {"hello there"}},
      {"a branch forgets it", [](DraftWireBinding& b) { b.branch(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binding = DraftWireBinding::make();
    MirrorLink first;
    binding->attach(first.connection);
    binding->offerEvidence("hello", 100, true);  // no epoch yet: kept only
    binding->offerEvidence("hello there", 1500, false);  // not wanted: kept only
    c.between(*binding);
    run();
    EXPECT_TRUE(first.controls().empty());

    MirrorLink next;
    establish(next);
    binding->replayEvidence(true);
    run();
    std::vector<std::string> replayed;
    for (const auto& control : next.controlsOfType("draft.evidence")) {
      replayed.push_back(control["text"]);
      EXPECT_EQ(control["audio_ms"], 1500);
    }
    EXPECT_EQ(replayed, c.replayed);
    first.connection->cancelImmediately();
    next.connection->cancelImmediately();
    run();
  }
}

}  // namespace
}  // namespace rz
