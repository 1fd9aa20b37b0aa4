// The draft mirror against the loopback dictation service's own draft, end
// to end: a speech-stream session over a real request channel and server
// dictation connection (TLS), the mirror bound to the connection, the
// service recognising speech, revising the draft and answering the user's
// undo, redo and word deletion. After every step, once the frames settled,
// the mirror shows the service's text and holds the service's draft
// (accepted part, raw words, history and redo list). Then edits queued
// behind held confirmations, the hand-over of the final text, capabilities
// the service leaves out, and a dictation that loses its connection with
// edits outstanding and goes on over a new one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/loopback_draft_dictation.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationDraftService;
using test::DictationDraftServiceOptions;
using test::DictationRequestEvent;
using test::DictationService;
using test::DictationServiceScript;
using test::DictationSpeechScript;
using test::DictationSpeechSessions;
using Json = nlohmann::json;

// A checkpoint as the two sides should agree on it: an absent redo list
// reads as an empty one.
ServerDictationCheckpoint comparable(ServerDictationCheckpoint checkpoint) {
  if (checkpoint.history && !checkpoint.history->redo) checkpoint.history->redo.emplace();
  return checkpoint;
}

// What the service is told at begin: the local edit ids are left out.
ServerDictationCheckpoint withoutEditIDs(ServerDictationCheckpoint checkpoint) {
  if (checkpoint.history)
    for (auto& entry : checkpoint.history->entries) entry.edit_id.reset();
  return comparable(std::move(checkpoint));
}

bool isEdit(const Json& control) {
  const std::string type = control.value("type", "");
  return type == "draft.history.undo" || type == "draft.history.redo" || type == "draft.word.delete";
}

std::vector<Json> editsOf(const std::vector<Json>& controls) {
  std::vector<Json> edits;
  for (const auto& control : controls)
    if (isEdit(control)) edits.push_back(control);
  return edits;
}

class DraftMirrorServiceTest : public test::LoopbackTest {
 protected:
  void TearDown() override { endDictation(); }

  // A fresh dictation: a service with the given draft capabilities, a
  // mirror with every callback recorded, one persistent transport.
  void serve(DictationDraftServiceOptions options = {}) {
    endDictation();
    record = std::make_shared<test::MirrorRecord>();
    mirror = test::makeRecordedMirror(record);
    dictation.serve(std::move(options));
  }
  void open() { ASSERT_NO_FATAL_FAILURE(dictation.open(mirror)); }
  void wake() { ASSERT_NO_FATAL_FAILURE(dictation.wake()); }
  void speak(int segment, const std::string& text) { ASSERT_NO_FATAL_FAILURE(dictation.speak(segment, text)); }
  void revise(const std::string& raw, const std::string& text, std::vector<ProtectedCorrection> protections = {}) {
    ASSERT_NO_FATAL_FAILURE(dictation.revise(raw, text, std::move(protections)));
  }

  // Waits until the frames settled (the service ran its operations, the
  // mirror handled the last snapshot and has no edit outstanding), then
  // both sides show `expected` and hold the same draft.
  void expectShown(const std::string& expected) {
    const std::string id = live.id;
    const bool settled = dictation.settle(*mirror);
    EXPECT_TRUE(settled) << "the mirror shows \"" << mirror->presentation() << "\" at revision "
                         << mirror->wire().remoteRevision() << ", the service \"" << draft->text(id) << "\" at revision "
                         << draft->revision(id);
    EXPECT_EQ(mirror->presentation(), expected);
    EXPECT_EQ(draft->text(id), expected);
    const auto held = draft->draft(id);
    ASSERT_TRUE(held);
    ASSERT_TRUE(mirror->checkpoint());
    EXPECT_EQ(Json(comparable(*mirror->checkpoint())), Json(held->checkpoint()));
    const auto problems = draft->problems();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  uint64_t offeredUndo() {
    EXPECT_TRUE(mirror->history().historyOffer());
    return mirror->history().historyOffer() ? mirror->history().historyOffer()->correction.id : 0;
  }
  std::string offeredRedo() {
    EXPECT_TRUE(mirror->history().redoOffer());
    return mirror->history().redoOffer() ? mirror->history().redoOffer()->id : std::string();
  }

  // Lets work on other threads run out (the service, the lanes).
  void settle() { loop().runUntil([] { return false; }, 100ms); }

  bool serviceSawCancel(const std::string& id) const { return dictation.serviceSawCancel(id); }

  void endDictation() {
    if (mirror) mirror->cancel();
    dictation.end();
  }

  test::LoopbackDraftDictation dictation{authority};
  std::unique_ptr<DictationSpeechSessions>& sessions = dictation.sessions;
  std::unique_ptr<DictationDraftService>& draft = dictation.draft;
  std::unique_ptr<DictationService>& service = dictation.service;
  test::LoopbackDraftDictation::Recording& live = dictation.live;
  std::shared_ptr<test::MirrorRecord> record;
  std::shared_ptr<ServerDictationMirror> mirror;
};

// --- A scripted dictation ------------------------------------------------------------

TEST_F(DraftMirrorServiceTest, TheMirrorFollowsTheServicesRevisionsAndTheUsersEdits) {
  serve();
  ASSERT_NO_FATAL_FAILURE(open());
  expectShown("");

  speak(1, "hello there");
  expectShown("hello there");
  revise("hello there", "Hello there");
  expectShown("Hello there");
  speak(2, "general kenobi");
  expectShown("Hello there general kenobi");
  // The service corrects, with two spoken corrections to keep.
  const auto greeting = test::protection("greeting", 0, {"Hello"}, {});
  const auto name = test::protection("name", 2, {"General", "Kenobi"}, {});
  revise("hello there general kenobi", "Hello there, General Kenobi", {greeting, name});
  expectShown("Hello there, General Kenobi");
  ASSERT_TRUE(mirror->history().historyOffer());
  EXPECT_EQ(mirror->history().historyOffer()->correction.before, "Hello there general kenobi");

  // Undo shows the text before the correction at once; the service agrees.
  ASSERT_TRUE(mirror->undoCorrection(offeredUndo(), 0));
  EXPECT_EQ(mirror->presentation(), "Hello there general kenobi");
  expectShown("Hello there general kenobi");
  ASSERT_TRUE(mirror->redoLastChange(offeredRedo()));
  EXPECT_EQ(mirror->presentation(), "Hello there, General Kenobi");
  expectShown("Hello there, General Kenobi");

  // Deleting the last word drops the correction that reached into it.
  ASSERT_TRUE(mirror->canDeleteLastWord());
  ASSERT_TRUE(mirror->deleteLastWord());
  expectShown("Hello there, General");
  EXPECT_EQ(Json(mirror->checkpoint()->accepted.protections), Json(std::vector<ProtectedCorrection>{greeting}));
  ASSERT_TRUE(mirror->undoCorrection(offeredUndo(), 0));
  expectShown("Hello there, General Kenobi");
  EXPECT_EQ(Json(mirror->checkpoint()->accepted.protections), Json(std::vector<ProtectedCorrection>{greeting, name}));
  ASSERT_TRUE(mirror->history().redoOffer());

  // New speech ends redo on both sides; the deletion then takes its last word.
  speak(3, "you are a bold one");
  expectShown("Hello there, General Kenobi you are a bold one");
  EXPECT_FALSE(mirror->history().redoOffer());
  ASSERT_TRUE(mirror->deleteLastWord());
  expectShown("Hello there, General Kenobi you are a bold");

  // The service got each edit once, numbered in order on this request.
  const auto edits = editsOf(draft->controls(live.id));
  ASSERT_EQ(edits.size(), 5u);
  const std::vector<std::string> types = {"draft.history.undo", "draft.history.redo", "draft.word.delete",
                                          "draft.history.undo", "draft.word.delete"};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(edits[i]["type"], types[i]);
    EXPECT_EQ(edits[i]["command"], i + 1);
  }
  // Every user edit was shown through the owner's user path.
  EXPECT_EQ(record->userPublished.size(), 5u);
  EXPECT_EQ(record->userPublished.back().text, "Hello there, General Kenobi you are a bold");
}

// --- Confirmations in flight ------------------------------------------------------------

TEST_F(DraftMirrorServiceTest, EditsQueuedBehindHeldConfirmationsGoOutOneAtATime) {
  serve();
  ASSERT_NO_FATAL_FAILURE(open());
  speak(1, "hello there general kenobi");
  revise("hello there general kenobi", "Hello there, General Kenobi");
  expectShown("Hello there, General Kenobi");

  draft->holdAcknowledgements(true);
  ASSERT_TRUE(mirror->deleteLastWord());
  ASSERT_TRUE(mirror->deleteLastWord());
  ASSERT_TRUE(mirror->undoCorrection(offeredUndo(), 0));
  // The user's edits show at once; only the first reached the service.
  EXPECT_EQ(mirror->presentation(), "Hello there, General");
  const std::vector<std::string> made = record->editIDs();
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(loop().runUntil([&] { return draft->heldEdits(live.id) == 1; }));
  settle();
  EXPECT_EQ(editsOf(draft->controls(live.id)).size(), 1u);
  EXPECT_EQ(draft->text(live.id), "Hello there, General Kenobi");
  // Nothing can be delivered while edits are unconfirmed.
  EXPECT_FALSE(mirror->delivery(false));

  draft->releaseAcknowledgements();
  wake();
  expectShown("Hello there, General");
  const auto edits = editsOf(draft->controls(live.id));
  ASSERT_EQ(edits.size(), 3u);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(edits[i]["edit_id"], made[i]);
    EXPECT_EQ(edits[i]["command"], i + 1);
  }
  EXPECT_EQ(edits[2]["type"], "draft.history.undo");
  EXPECT_EQ(record->acknowledgedEditIDs(), made);
  // The snapshots that followed the first two confirmations were stale for
  // the mirror, which still had later edits of its own.
  std::size_t fenced = 0;
  for (const auto& fields : record->eventsNamed("source_decision"))
    if (fields.at("reason") == "command_fenced") ++fenced;
  EXPECT_EQ(fenced, 2u);
}

// --- The end of the dictation ------------------------------------------------------------

TEST_F(DraftMirrorServiceTest, TheFinalTextIsHandedOverOnceAfterTheServiceCompletedTheDraft) {
  serve();
  ASSERT_NO_FATAL_FAILURE(open());
  speak(1, "see you tomorrow");
  revise("see you tomorrow", "See you tomorrow");
  expectShown("See you tomorrow");

  // A deletion is still unconfirmed when the recording ends: no stop yet,
  // and the session's end of stream waits for the confirmation.
  draft->holdAcknowledgements(true);
  ASSERT_TRUE(mirror->deleteLastWord());
  mirror->beginFinish();
  EXPECT_FALSE(mirror->deleteLastWord()) << "no edits once recording ended";
  live.harness->feed.end();
  auto finished = test::startOnMain(live.session->finish());
  ASSERT_TRUE(loop().runUntil([&] { return draft->heldEdits(live.id) == 1; }));
  settle();
  advance(100ms);
  settle();
  EXPECT_EQ(draft->controlTypes(live.id).back(), "draft.word.delete");
  EXPECT_TRUE(sessions->textsOfType(live.id, "session.finish").empty());
  EXPECT_FALSE(mirror->delivery(false));

  // Confirmed: the stop goes out, the service completes the draft.
  draft->releaseAcknowledgements();
  wake();
  expectShown("See you");
  ASSERT_TRUE(loop().runUntil([&] { return mirror->draft().terminal; }));
  const auto types = draft->controlTypes(live.id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "draft.stop"), 1);
  ASSERT_TRUE(draft->draft(live.id)->completed);

  const auto delivered = mirror->delivery(false);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->text, "See you");
  EXPECT_EQ(delivered->source, LocalRecordingSource::primaryRecognizer);
  EXPECT_EQ(delivered->revision, mirror->revision());
  EXPECT_FALSE(mirror->delivery(false)) << "the text is handed over once";

  // The end of stream went out once the edit was confirmed.
  for (int step = 0; step < 400 && !finished->done; ++step) {
    advance(5ms);
    loop().runUntil([&] { return finished->done; }, 20ms);
  }
  ASSERT_TRUE(finished->done);
  ASSERT_FALSE(finished->error) << finished->sessionError().what();
  EXPECT_EQ(finished->value, "see you tomorrow");
  EXPECT_EQ(sessions->textsOfType(live.id, "session.finish").size(), 1u);
  EXPECT_TRUE(draft->problems().empty());
}

// --- What the service announces ------------------------------------------------------------

TEST_F(DraftMirrorServiceTest, TheServicesCapabilitiesDecideWhichEditsTheUserGets) {
  struct Case {
    const char* name;
    std::optional<Json> wordEditVersion;
    std::optional<Json> redoVersion;
  };
  const std::vector<Case> cases = {
      {"every edit", 1, 1},
      {"no redo", 1, std::nullopt},
      {"no word deletion", std::nullopt, 1},
      {"an unknown word edit version", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationDraftServiceOptions options;
    options.wordEditVersion = c.wordEditVersion;
    options.redoVersion = c.redoVersion;
    serve(options);
    ASSERT_NO_FATAL_FAILURE(open());
    speak(1, "call me later");
    revise("call me later", "Call me later");
    expectShown("Call me later");

    const bool wordEdits = c.wordEditVersion == Json(1);
    EXPECT_EQ(mirror->canDeleteLastWord(), wordEdits);
    ASSERT_TRUE(mirror->undoCorrection(offeredUndo(), 0));
    expectShown("call me later");
    EXPECT_EQ(mirror->history().redoOffer().has_value(), c.redoVersion.has_value());
    EXPECT_EQ(draft->draft(live.id)->history.redo->size(), c.redoVersion ? 1u : 0u);
    if (c.redoVersion) {
      ASSERT_TRUE(mirror->redoLastChange(offeredRedo()));
      expectShown("Call me later");
    }
    // Deletion works on what the redo (or the undo) left.
    EXPECT_EQ(mirror->deleteLastWord(), wordEdits);
    const std::string shown = c.redoVersion ? "Call me later" : "call me later";
    expectShown(wordEdits ? shown.substr(0, shown.size() - std::string(" later").size()) : shown);
  }
}

// --- A new connection with edits outstanding ---------------------------------------------

enum class Interruption { connectionCut, editRejected };

void PrintTo(Interruption interruption, std::ostream* out) {
  *out << (interruption == Interruption::connectionCut ? "connection cut" : "edit rejected");
}

class DraftMirrorReconnectTest : public DraftMirrorServiceTest,
                                 public testing::WithParamInterface<Interruption> {};

TEST_P(DraftMirrorReconnectTest, TheNextConnectionBeginsFromTheConfirmedDraftAndResendsTheEdits) {
  serve();
  ASSERT_NO_FATAL_FAILURE(open());
  speak(1, "meet me at the station");
  revise("meet me at the station", "Meet me at the station");
  speak(2, "at noon");
  expectShown("Meet me at the station at noon");
  const ServerDictationCheckpoint beforeEdits = *mirror->checkpoint();
  const std::string first = live.id;

  if (GetParam() == Interruption::connectionCut) {
    // The connection drops with one edit in flight and one queued.
    draft->holdAcknowledgements(true);
    ASSERT_TRUE(mirror->deleteLastWord());
    ASSERT_TRUE(mirror->deleteLastWord());
    ASSERT_TRUE(loop().runUntil([&] { return draft->heldEdits(first) == 1; }));
    live.connection->cancel();
  } else {
    // The service refuses the edit: the mirror gives up the connection and
    // asks its owner for a new one; the user edits on meanwhile.
    draft->rejectNext();
    ASSERT_TRUE(mirror->deleteLastWord());
    ASSERT_TRUE(loop().runUntil([&] { return record->resyncs == 1; }));
    EXPECT_FALSE(mirror->wire().connection());
    EXPECT_FALSE(mirror->wire().epoch());
    ASSERT_TRUE(mirror->deleteLastWord());
  }
  EXPECT_EQ(mirror->presentation(), "Meet me at the station");
  ASSERT_TRUE(loop().runUntil([&] { return serviceSawCancel(first); }));
  live.session->cancel();
  draft->holdAcknowledgements(false);
  EXPECT_EQ(draft->text(first), "Meet me at the station at noon") << "the service applied nothing";

  ASSERT_TRUE(mirror->draft().confirmed);
  EXPECT_EQ(Json(comparable(*mirror->draft().confirmed)), Json(comparable(beforeEdits)));
  // Both edits are still the mirror's: made, never confirmed.
  const std::vector<std::string> outstanding = record->editIDs();
  ASSERT_EQ(outstanding.size(), 2u);
  EXPECT_TRUE(record->acknowledgedEditIDs().empty());

  // The new request begins from the confirmed draft; the edits go again,
  // renumbered from 1, and the service ends where the mirror is.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NE(live.id, first);
  expectShown("Meet me at the station");
  const auto begun = draft->draft(live.id);
  ASSERT_TRUE(begun && begun->begin);
  EXPECT_EQ(Json(withoutEditIDs(begun->begin->at("checkpoint").get<ServerDictationCheckpoint>())),
            Json(withoutEditIDs(beforeEdits)));
  EXPECT_EQ(begun->begin->at("finishing"), false);
  const auto edits = editsOf(draft->controls(live.id));
  ASSERT_EQ(edits.size(), 2u);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(edits[i]["edit_id"], outstanding[i]);
    EXPECT_EQ(edits[i]["command"], i + 1);
  }

  // And the dictation ends as usual.
  mirror->beginFinish();
  ASSERT_TRUE(loop().runUntil([&] { return mirror->draft().terminal; }));
  const auto delivered = mirror->delivery(false);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->text, "Meet me at the station");
  EXPECT_FALSE(mirror->delivery(false));
}

INSTANTIATE_TEST_SUITE_P(Interruptions, DraftMirrorReconnectTest,
                         testing::Values(Interruption::connectionCut, Interruption::editRejected),
                         [](const testing::TestParamInfo<Interruption>& info) {
                           return info.param == Interruption::connectionCut ? "ConnectionCut" : "EditRejected";
                         });

}  // namespace
}  // namespace rz
