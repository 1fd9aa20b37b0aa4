#pragma once
// A draft mirror with every callback recorded, bound to a server dictation
// connection over an in-memory message connection, so tests can feed it
// frames directly and read back the controls it sends; the fixtures that
// hold one; plus builders for the service's draft frames.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recordinglog/LocalRecordingLog.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/session_test_support.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"
#include "support/test_world.h"

namespace rz::test {

inline constexpr const char* kEpoch = "0b6c8a52-3f4e-4d7a-9c1e-2a5b6c7d8e9f";
inline constexpr const char* kOtherEpoch = "1c7d9b63-4a5f-4e8b-8d2f-3b6c7d8e9fa0";

// A protected correction of `words` from word `startWord` on.
inline ProtectedCorrection protection(std::string id, int64_t startWord, std::vector<std::string> words,
                                      std::vector<std::string> rejectedWords = {"rejected"}) {
  return ProtectedCorrection{std::move(id), startWord, std::move(words), std::move(rejectedWords)};
}

// The kind of SpeechStreamSessionError a call throws; absent when it does
// not throw. Any other exception escapes to fail the test.
inline std::optional<SpeechStreamSessionError::Kind> failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const SpeechStreamSessionError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Everything the mirror told its owner, in order.
struct MirrorRecord final : ServerDictationMirrorHost {
  struct Publication {
    std::string text;
    std::optional<LocalRecordingTrace::PresentationOrigin> origin;
  };
  std::vector<Publication> published;
  std::vector<Publication> userPublished;
  std::vector<std::optional<CorrectionUndoOffer>> undoOffers;  // nullopt: a withdrawal
  std::vector<std::optional<DraftRedoOffer>> redoOffers;
  std::vector<std::pair<std::string, ServerDictationMirror::Fields>> events;
  std::vector<std::string> phases;
  std::vector<std::string> evidence;
  std::vector<ServerDictationCheckpoint> checkpoints;
  int resyncs = 0;
  std::vector<std::string> withdrawals;  // "undo" or "redo", in the order withdrawn
  bool acceptOffers = true;  // what the offer callbacks answer
  // Whether user edits are told apart from the service's texts, as the
  // review's owner does; when false they land in `published`.
  bool separateUserEdits = true;

  void mirrorTraceEvent(const std::string& name, const Fields& fields) override { events.emplace_back(name, fields); }
  void mirrorReviewPhase(const std::string& phase) override { phases.push_back(phase); }
  void mirrorReviewEvidence(const std::string& text) override { evidence.push_back(text); }
  void mirrorCheckpoint(const ServerDictationCheckpoint& c) override { checkpoints.push_back(c); }
  void mirrorUserEdit(const std::string& text) override {
    (separateUserEdits ? userPublished : published).push_back({text, LocalRecordingTrace::presentationOrigin()});
  }
  void mirrorNeedsConnection() override { ++resyncs; }
  bool mirrorOfferUndo(const std::optional<CorrectionUndoOffer>& offer) override {
    undoOffers.push_back(offer);
    if (!offer) withdrawals.push_back("undo");
    return offer.has_value() && acceptOffers;
  }
  bool mirrorOfferRedo(const std::optional<DraftRedoOffer>& offer) override {
    redoOffers.push_back(offer);
    if (!offer) withdrawals.push_back("redo");
    return offer.has_value() && acceptOffers;
  }
  void mirrorPublish(const std::string& text) override {
    published.push_back({text, LocalRecordingTrace::presentationOrigin()});
  }

  // The events with this name, in order.
  std::vector<ServerDictationMirror::Fields> eventsNamed(const std::string& name) const {
    std::vector<ServerDictationMirror::Fields> result;
    for (const auto& [n, fields] : events) {
      if (n == name) result.push_back(fields);
    }
    return result;
  }
  // The ids of the user's edits in the order they were made, as the mirror
  // announced each one.
  std::vector<std::string> editIDs() const {
    std::vector<std::string> ids;
    for (const auto& [name, fields] : events) {
      const bool queued = (name == "undo_sync" || name == "redo_sync") && fields.at("phase") == "queued";
      if (queued || name == "word_delete") ids.push_back(fields.at("command"));
    }
    return ids;
  }
  // The ids of the edits the mirror reported the service confirmed, in order.
  std::vector<std::string> acknowledgedEditIDs() const {
    std::vector<std::string> ids;
    for (const auto& [name, fields] : events) {
      if ((name == "undo_sync" || name == "redo_sync") && fields.at("phase") == "acknowledged")
        ids.push_back(fields.at("command"));
    }
    return ids;
  }
  std::vector<std::string> publishedTexts() const {
    std::vector<std::string> texts;
    for (const auto& p : published) texts.push_back(p.text);
    return texts;
  }
};

// A mirror whose host writes all it is told, offers included, into `record`.
// `withUserPublish` false sends user edits to `published` with the
// service's texts. The mirror reads and sleeps on `scheduler`.
inline std::shared_ptr<ServerDictationMirror> makeRecordedMirror(
    const std::shared_ptr<MirrorRecord>& record, uint64_t sessionID = 7, bool withUserPublish = true,
    platform::Scheduler& scheduler = platform::Runtime::scheduler()) {
  record->separateUserEdits = withUserPublish;
  return ServerDictationMirror::make(sessionID, record, scheduler);
}

// One connection of the dictation: the server dictation connection the
// mirror binds to and the in-memory socket under it.
struct MirrorLink {
  std::shared_ptr<FakeConnection> socket = std::make_shared<FakeConnection>();
  std::shared_ptr<ServerDictationConnection> connection = ServerDictationConnection::make(
      socket, SpeechStreamMode::endpointing, /*uploadsBeforeProviderReady=*/false, nullptr, std::nullopt,
      platform::Runtime::scheduler(), platform::MainLoop::shared());

  // The control frames that reached the socket, parsed, in order.
  std::vector<nlohmann::json> controls() const {
    std::vector<nlohmann::json> result;
    for (const auto& text : socket->texts()) {
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_object() && json.value("type", "").starts_with("draft.")) result.push_back(std::move(json));
    }
    return result;
  }
  std::vector<std::string> controlTypes() const {
    std::vector<std::string> types;
    for (const auto& control : controls()) types.push_back(control.value("type", ""));
    return types;
  }
  // The user's edits that went out: each one's edit id and command number,
  // in order.
  std::vector<std::pair<std::string, uint64_t>> sentEdits() const {
    std::vector<std::pair<std::string, uint64_t>> result;
    for (const auto& control : controls()) {
      const std::string type = control.value("type", "");
      if (type == "draft.history.undo" || type == "draft.history.redo" || type == "draft.word.delete")
        result.emplace_back(control.at("edit_id").get<std::string>(), control.at("command").get<uint64_t>());
    }
    return result;
  }
  // The control frames of one type, in order.
  std::vector<nlohmann::json> controlsOfType(const std::string& type) const {
    std::vector<nlohmann::json> result;
    for (auto& control : controls())
      if (control.value("type", "") == type) result.push_back(std::move(control));
    return result;
  }
};

// One dictation: a recorded mirror bound to a link of its own, cancelled
// when the dictation ends.
struct RecordedDictation {
  explicit RecordedDictation(bool withUserPublish = true)
      : mirror(makeRecordedMirror(record, 7, withUserPublish)) {
    mirror->bind(link.connection);
  }
  ~RecordedDictation() { mirror->cancel(); }

  void feed(const std::string& frame) { mirror->receive(frame); }

  std::shared_ptr<MirrorRecord> record = std::make_shared<MirrorRecord>();
  MirrorLink link;
  std::shared_ptr<ServerDictationMirror> mirror;
};

// A link whose connection is made with the given options: with
// `uploadsBeforeProviderReady` the draft begin frame follows the session
// start at once (see `sentBeginFrame`); `gate` holds deliveries.
inline MirrorLink mirrorLinkWith(bool uploadsBeforeProviderReady,
                                 std::optional<DictationDeliveryGate> gate = std::nullopt) {
  MirrorLink link;
  link.connection = ServerDictationConnection::make(link.socket, SpeechStreamMode::endpointing,
                                                    uploadsBeforeProviderReady, nullptr, std::move(gate),
                                                    platform::Runtime::scheduler(), platform::MainLoop::shared());
  return link;
}

// Sends a session start through `link` (made with uploadsBeforeProviderReady)
// and returns the draft begin frame that went out after it; null when none.
inline nlohmann::json sentBeginFrame(MirrorLink& link) {
  auto sent = startOnMain(link.connection->sendText(R"({"type":"session.start","capture":"continuous"})"));
  EXPECT_TRUE(platform::MainLoop::shared().runUntil([&] { return sent->done; }));
  auto begins = link.controlsOfType("draft.begin");
  if (!begins.empty()) return begins.front();
  ADD_FAILURE() << "no draft.begin frame was sent";
  return nullptr;
}

// --- Frames of the service ------------------------------------------------------

struct SnapshotSpec {
  uint64_t revision = 1;
  uint64_t command = 0;
  std::string acceptedRaw;
  std::string acceptedText;
  std::string tail;
  std::vector<ProtectedCorrection> protections;
  bool recoveryPending = false;
  bool pending = false;
  std::optional<uint64_t> offer;
  std::optional<nlohmann::json> history;  // the "history" object as sent
  std::string epoch = kEpoch;
  // Capabilities, written only when set (they matter on the first frame).
  std::optional<nlohmann::json> editVersion = 1;
  std::optional<nlohmann::json> wordEditVersion = 1;
  std::optional<nlohmann::json> redoVersion = 1;
};

// "hello world" accepted as "Hello world"; nothing beyond it.
inline SnapshotSpec acceptedDraft(uint64_t revision = 1) {
  SnapshotSpec shape;
  shape.revision = revision;
  shape.acceptedRaw = "hello world";
  shape.acceptedText = "Hello world";
  return shape;
}

inline void addCapabilities(nlohmann::json& frame, const SnapshotSpec& shape) {
  if (shape.editVersion) frame["edit_version"] = *shape.editVersion;
  if (shape.wordEditVersion) frame["word_edit_version"] = *shape.wordEditVersion;
  if (shape.redoVersion) frame["redo_version"] = *shape.redoVersion;
}

inline std::string snapshotFrame(const SnapshotSpec& shape) {
  nlohmann::json frame = {
      {"type", "draft.snapshot"},
      {"epoch", shape.epoch},
      {"revision", shape.revision},
      {"command", shape.command},
      {"checkpoint",
       {{"accepted", {{"raw", shape.acceptedRaw}, {"text", shape.acceptedText}, {"protections", nlohmann::json::array()}}},
        {"visible_tail", shape.tail}}},
      {"recovery_pending", shape.recoveryPending},
      {"pending", shape.pending},
  };
  for (const auto& p : shape.protections) frame["checkpoint"]["accepted"]["protections"].push_back(p);
  if (shape.offer) frame["offer"] = {{"id", *shape.offer}};
  if (shape.history) frame["history"] = *shape.history;
  addCapabilities(frame, shape);
  return frame.dump();
}

// A history in delta form; every entry is sent with its full text (prefix
// and suffix 0), the current text likewise.
struct HistorySpec {
  uint64_t serial = 0;
  std::vector<uint64_t> ids;
  std::string current;
  std::vector<DictationHistoryEntry> entries;  // sent entries
  bool available = true;
  std::optional<std::vector<DictationRedoEntry>> redo;
};

inline nlohmann::json historyObject(const HistorySpec& shape) {
  nlohmann::json history = {
      {"serial", shape.serial},
      {"ids", shape.ids},
      {"current", {{"prefix", 0}, {"suffix", 0}, {"text", shape.current}}},
      {"entries", nlohmann::json::array()},
      {"available", shape.available},
  };
  for (const auto& entry : shape.entries) {
    nlohmann::json e = {{"id", entry.id},
                        {"prefix", 0},
                        {"suffix", 0},
                        {"text", entry.text},
                        {"protections", nlohmann::json::array()}};
    for (const auto& p : entry.protections) e["protections"].push_back(p);
    if (entry.edit_id) e["edit_id"] = *entry.edit_id;
    history["entries"].push_back(std::move(e));
  }
  if (shape.redo) {
    history["redo"] = nlohmann::json::array();
    for (const auto& entry : *shape.redo) history["redo"].push_back(entry);
  }
  return history;
}

inline std::string historyFrame(uint64_t command, const HistorySpec& shape, const std::string& epoch = kEpoch) {
  return nlohmann::json{{"type", "draft.history"}, {"epoch", epoch}, {"command", command},
                        {"history", historyObject(shape)}}
      .dump();
}

inline std::string ackFrame(const std::string& editID, const std::string& status,
                            std::optional<uint64_t> command = std::nullopt, const std::string& epoch = kEpoch) {
  nlohmann::json frame = {{"type", "draft.edit.ack"}, {"epoch", epoch}, {"edit_id", editID}, {"status", status}};
  if (command) frame["command"] = *command;
  return frame.dump();
}

inline std::string reviewFrame(const std::string& phase, const std::string& epoch = kEpoch) {
  return nlohmann::json{{"type", "draft.review"}, {"epoch", epoch}, {"phase", phase}}.dump();
}

inline std::string completedFrame(const std::string& epoch = kEpoch) {
  return nlohmann::json{{"type", "draft.completed"}, {"epoch", epoch}}.dump();
}

// The connection's copy of one provider event.
inline std::string sourceFrame(const nlohmann::json& event, bool acceptFinal = false) {
  return nlohmann::json{{"type", "draft.source"}, {"event", event.dump()}, {"accept_final", acceptFinal}}.dump();
}
inline std::string partialSource(int64_t turn, const std::string& text) {
  return sourceFrame({{"type", "transcript"}, {"transcript", text}, {"final", false}, {"turnId", turn}});
}
inline std::string finalSource(int64_t turn, const std::string& text) {
  return sourceFrame({{"type", "transcript"}, {"transcript", text}, {"final", true}, {"turnId", turn}});
}
// An endpointing turn takes transcript revisions only while it is open: it
// opens with speechStart and completes with speechComplete.
inline std::string speechStartSource(int64_t turn) {
  return sourceFrame({{"type", "speechStart"}, {"turnId", turn}});
}
inline std::string speechCompleteSource(int64_t turn, const std::string& text) {
  return sourceFrame({{"type", "speechComplete"}, {"transcript", text}, {"turnId", turn}});
}

inline ServerDictationCheckpoint checkpointOf(std::string acceptedRaw, std::string acceptedText,
                                              std::string visibleRaw,
                                              std::optional<DictationHistoryCheckpoint> history = std::nullopt) {
  ServerDictationCheckpoint c;
  c.accepted.raw = std::move(acceptedRaw);
  c.accepted.text = std::move(acceptedText);
  c.visible_raw = std::move(visibleRaw);
  c.history = std::move(history);
  return c;
}

// --- Fixtures ------------------------------------------------------------------

// The main loop and the virtual clock a draft mirror test runs on, with the
// diagnostics captured. The diagnostics come first: they bind the main loop
// to this thread before anything that posts to it is made.
class DraftMirrorLoopFixture : public ::testing::Test {
 public:  // table cases drive the fixture
  void run() { world.drain(); }
  void advance(platform::Duration by) { world.advance(by); }

  CapturedDiagnostics diagnostics;
  TestWorld world;
};

// One recorded mirror and one link for it to bind to; the link's connection
// is cut at the end of every test.
class DraftMirrorFixture : public DraftMirrorLoopFixture {
 public:
  void TearDown() override {
    link.connection->cancelImmediately();
    run();
  }

  // Binds `to` and applies a first snapshot, which fixes the epoch and the
  // service's capabilities.
  void establish(MirrorLink& to, const SnapshotSpec& shape = acceptedDraft()) {
    mirror->bind(to.connection);
    mirror->receive(snapshotFrame(shape));
    run();
  }
  void establish(const SnapshotSpec& shape = acceptedDraft()) { establish(link, shape); }

  // A new mirror and record; the link stays.
  void freshMirror() {
    record = std::make_shared<MirrorRecord>();
    mirror = makeRecordedMirror(record);
  }
  // A new dictation: the link's connection cut, then a new mirror, record and link.
  void freshDictation() {
    link.connection->cancelImmediately();
    run();
    freshMirror();
    link = MirrorLink();
  }

  std::shared_ptr<MirrorRecord> record = std::make_shared<MirrorRecord>();
  std::shared_ptr<ServerDictationMirror> mirror = makeRecordedMirror(record);
  MirrorLink link;
};

}  // namespace rz::test
