// A server-owned dictation from the gesture to the delivered text against
// the loopback dictation service: the controller prepares its requests
// through the product composition over a persistent transport, the review's
// draft mirror follows the request, and the service's scripted speech
// session and draft drive what the owner sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/DictationController.h"
#include "platform/coro.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "support/engine_capture_starter.h"
#include "support/loopback_draft_dictation.h"
#include "transport/DictationRecordingReview.h"
#include "transport/DictationRelay.h"
#include "transport/ServerDictationConnection.h"
#include "support/loopback_controller_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using test::DictationDraftService;
using test::DictationRequestEvent;

class EditWatchingRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return false; }
  void stopMonitoring() override {}
  void cancel() override {}
  void prepareUserEdit(const std::string& source) override { calls.push_back("prepare '" + source + "'"); }
  std::optional<int64_t> userEditedDraft(const std::string& draft) override {
    calls.push_back("edited '" + draft + "'");
    return std::nullopt;
  }
  std::vector<std::string> calls;
};

// Every journal a recording creates is kept in memory, for the test to read.
class KeptJournals final : public DurableDictationJournalStore {
 public:
  std::shared_ptr<DurableDictationJournal> create(const std::filesystem::path&, const std::optional<Keys>&,
                                                  std::chrono::system_clock::time_point now,
                                                  bool capturesActivity) override {
    auto journal = std::make_shared<RecordingDurableDictationJournal>(capturesActivity, now);
    std::lock_guard guard(lock_);
    made_.push_back(journal);
    return journal;
  }
  std::vector<RestoredDurableDictation> pending(const std::filesystem::path&, const std::optional<Keys>&,
                                                std::chrono::system_clock::time_point, bool) override {
    return {};
  }
  std::vector<std::shared_ptr<RecordingDurableDictationJournal>> made() const {
    std::lock_guard guard(lock_);
    return made_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<RecordingDurableDictationJournal>> made_;
};

class ReviewedDictationServiceTest : public test::LoopbackControllerFixture {
 protected:
  void SetUp() override {
    LoopbackControllerFixture::SetUp();
    dictation.serve();
  }
  void TearDown() override {
    if (controller) controller->cleanUp();
    dictation.end();
    LoopbackControllerFixture::TearDown();
  }

  // With `recovery`, the recording's batch recovery is that one.
  void start(std::shared_ptr<SupplementalDictationRecovering> recovery = nullptr) {
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    c.speechStreamMode = SpeechStreamMode::endpointing;
    c.serverOwnedDictation = true;
    c.speechStreamPreparationFactory = test::preparingOver(
        dictation.transport, listening, [this](std::shared_ptr<ServerDictationConnection> made) { prepared.push_back(made); });
    if (recovery)
      c.supplementalRecoveryFactory = [recovery](const SupplementalRecoveryContext&) { return recovery; };
    if (configure) configure(c);
    controller = makeController(std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { partials.push_back(text); };
    observerOf(controller).onTranscript = [this](const std::string& text) {
      transcripts.push_back(text);
      stateAtOutcome = states.back();
    };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onCorrectionUndoOffer = [this](const CorrectionUndoOffer* offer) {
      undoOffer = offer ? std::optional<uint64_t>(offer->correction.id) : std::nullopt;
      return offer != nullptr;
    };
    observerOf(controller).onSpeechBubbleProcessingEvent = [this](const SpeechBubbleProcessingEvent& event) {
      bubble.push_back(event.kind);
    };

    controller->start(DictationAttempt::startedWithoutGesture());
    ASSERT_TRUE(loop().runUntil([&] {
      if (controller->state() != State::recording) return false;
      for (const auto& event : dictation.service->requestEvents())
        if (event.kind == DictationRequestEvent::Kind::prepare && clientApplied(event.requestID) >= 1)
          requestID = event.requestID;
      return !requestID.empty();
    })) << "the review's mirror takes the service's first draft";
    ASSERT_EQ(prepared.size(), 1u) << "one request, the one the draft follows";
  }

  // The last draft revision the client told the service it applied.
  uint64_t clientApplied(const std::string& request) {
    uint64_t applied = 0;
    for (const auto& control : dictation.draft->controls(request))
      if (control.value("type", "") == "draft.applied") applied = control.value("revision", uint64_t{0});
    return applied;
  }

  // The service runs what the test queued once the client says something on
  // the recording's request.
  void wake() {
    auto sent = test::startOnMain(prepared.back()->sendText(DictationDraftService::kWake));
    ASSERT_TRUE(loop().runUntil([&] { return sent->done; }));
  }
  void speak(int segment, const std::string& text) {
    dictation.draft->speak(requestID, segment, text, /*final=*/true);
    wake();
  }
  void revise(const std::string& raw, const std::string& text) {
    dictation.draft->revise(requestID, raw, text, "");
    wake();
  }
  // The turn just spoken has ended on the session's own path, which runs
  // beside the drafts': a review phase that overtook it would find the turn
  // still open and rightly not show.
  void turnEnded() {
    const std::string consumed =
        "[SpeechStreamReview] session=" + std::to_string(controller->currentSessionID()) + " phase=checkpoint_consumed";
    ASSERT_TRUE(loop().runUntil([&] { return !diagnostics.messages(consumed).empty(); }))
        << "the session never consumed the turn's completion";
  }
  // Both sides show `text`, and so does the owner.
  void expectShown(const std::string& text) {
    ASSERT_TRUE(loop().runUntil([&] {
      return dictation.draft->text(requestID) == text && !partials.empty() && partials.back() == text;
    })) << "the service holds \"" << dictation.draft->text(requestID) << "\", the owner \""
        << (partials.empty() ? "" : partials.back()) << "\"";
  }

  // The service ran what was queued and answered every edit, the client
  // applied its last draft, and the owner shows it. The service answers an
  // edit before the draft that follows it, so the client holds no edit
  // outstanding: a stop now need not wait for one.
  bool settled() {
    return loop().runUntil([&] {
      auto& draft = *dictation.draft;
      return draft.waitingOperations(requestID) == 0 && draft.heldEdits(requestID) == 0 &&
             clientApplied(requestID) == draft.revision(requestID) && !partials.empty() &&
             partials.back() == draft.text(requestID);
    });
  }

  void stopAndExpectDelivered(const std::string& text) {
    const std::string session = std::to_string(controller->currentSessionID());
    controller->start(DictationAttempt::startedWithoutGesture());
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_EQ(diagnostics.messages("[SpeechFinish] phase=waiting").back(),
              "[SpeechFinish] phase=waiting session=" + session + " reason=finish_waiting_for_coverage newReview=false");
    ASSERT_TRUE(loop().runUntil([&] { return !transcripts.empty() || !failures.empty(); }));
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(transcripts, std::vector<std::string>{text});
    EXPECT_EQ(stateAtOutcome, State::idle) << "the owner sees idle before the text";
    const auto recognized = diagnostics.messages("[SpeechFinish] phase=recognized");
    ASSERT_EQ(recognized.size(), 1u);
    EXPECT_TRUE(recognized[0].starts_with("[SpeechFinish] phase=recognized session=" + session +
                                          " reason=terminal_receipt elapsedMs="));
    EXPECT_NE(diagnostics.messages("[TranscriptCleanup]").back().find(" source=dictation_recognition_complete "),
              std::string::npos);
    // The session ended its stream with the service.
    const auto finishes = dictation.sessions->textsOfType(requestID, "session.finish");
    EXPECT_EQ(finishes.size(), 1u);
  }

  test::LoopbackDraftDictation dictation{authority};
  // What a test adds to the controller's configuration.
  std::function<void(DictationController::Configuration&)> configure;
  std::shared_ptr<DictationController> controller;
  // The connection of each request the recording's preparations made.
  std::vector<std::shared_ptr<ServerDictationConnection>> prepared;
  // Lives as long as this fixture: a preparation that ends after the test
  // hands its connection to nobody.
  std::shared_ptr<void> listening = std::make_shared<int>(0);
  std::shared_ptr<test::ControllerEngine> engine;
  std::string requestID;
  std::vector<State> states;
  std::vector<std::string> partials;
  std::vector<std::string> transcripts;
  std::vector<std::string> failures;
  std::vector<SpeechBubbleProcessingEvent::Kind> bubble;
  std::optional<uint64_t> undoOffer;
  State stateAtOutcome = State::recording;
};

TEST_F(ReviewedDictationServiceTest, TheServicesDraftIsTheLiveTextAndANormalStopDeliversItOnceTheStreamEnded) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(bubble.front(), SpeechBubbleProcessingEvent::Kind::started);

  ASSERT_NO_FATAL_FAILURE(speak(1, "hello there"));
  ASSERT_NO_FATAL_FAILURE(expectShown("hello there"));
  // The bubble hears of the service's work from the session's events, which
  // reach the main thread on a path of their own beside the drafts.
  EXPECT_TRUE(loop().runUntil([&] {
    return std::find(bubble.begin(), bubble.end(), SpeechBubbleProcessingEvent::Kind::working) != bubble.end();
  }));
  ASSERT_NO_FATAL_FAILURE(turnEnded());

  // The service reviews the draft: refining, then the accepted text.
  dictation.draft->review(requestID, "started");
  ASSERT_NO_FATAL_FAILURE(wake());
  ASSERT_TRUE(loop().runUntil([&] {
    return std::find(bubble.begin(), bubble.end(), SpeechBubbleProcessingEvent::Kind::refining) != bubble.end();
  }));
  dictation.draft->review(requestID, "accepted");
  ASSERT_NO_FATAL_FAILURE(revise("hello there", "Hello there."));
  ASSERT_NO_FATAL_FAILURE(expectShown("Hello there."));
  ASSERT_TRUE(loop().runUntil([&] {
    return std::find(bubble.begin(), bubble.end(), SpeechBubbleProcessingEvent::Kind::ready) != bubble.end();
  }));

  ASSERT_NO_FATAL_FAILURE(stopAndExpectDelivered("Hello there."));
  EXPECT_EQ(states, (std::vector<State>{State::requestingPermission, State::recording, State::finishing, State::idle}));
  EXPECT_EQ(bubble.back(), SpeechBubbleProcessingEvent::Kind::ended);
  EXPECT_TRUE(dictation.draft->problems().empty());
}

TEST_F(ReviewedDictationServiceTest, UserEditsDuringTheReviewReachTheServiceTheOwnerAndTheBatchRecovery) {
  auto recovery = std::make_shared<EditWatchingRecovery>();
  ASSERT_NO_FATAL_FAILURE(start(recovery));
  ASSERT_NO_FATAL_FAILURE(speak(1, "hello there friend"));
  ASSERT_NO_FATAL_FAILURE(revise("hello there friend", "Hello there friend"));
  ASSERT_NO_FATAL_FAILURE(expectShown("Hello there friend"));

  // The user deletes the last word: shown at once, confirmed by the service.
  ASSERT_TRUE(controller->draftEdits().canDeleteLastWord());
  ASSERT_TRUE(controller->draftEdits().deleteLastWord());
  EXPECT_EQ(partials.back(), "Hello there");
  ASSERT_TRUE(settled());
  EXPECT_EQ(dictation.draft->text(requestID), "Hello there");
  EXPECT_EQ(recovery->calls, (std::vector<std::string>{"prepare 'hello there friend'", "edited 'Hello there'"}));

  // And takes it back through the offered undo.
  ASSERT_TRUE(undoOffer);
  ASSERT_TRUE(controller->draftEdits().undoCorrection(*undoOffer, 0));
  ASSERT_NO_FATAL_FAILURE(expectShown("Hello there friend"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(recovery->calls.size(), 4u);

  ASSERT_NO_FATAL_FAILURE(stopAndExpectDelivered("Hello there friend"));
  EXPECT_TRUE(dictation.draft->problems().empty());
}

// The review's phases reach the bubble through the controller while the
// user records; a review the service starts once the user stopped is not
// shown as refining. (Which phases show, and when speech holds them back, is
// the review lane's rule: review_lane_test.cpp.)
TEST_F(ReviewedDictationServiceTest, TheServicesReviewPhasesShowInTheBubbleOnlyWhileRecording) {
  using Kind = SpeechBubbleProcessingEvent::Kind;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(speak(1, "hello there"));
  ASSERT_NO_FATAL_FAILURE(expectShown("hello there"));
  // The session's word that the service works, on its own path beside the
  // draft, comes before the review's phase is asked for.
  ASSERT_TRUE(loop().runUntil(
      [&] { return std::find(bubble.begin(), bubble.end(), Kind::working) != bubble.end(); }));
  ASSERT_NO_FATAL_FAILURE(turnEnded());
  const auto heard = bubble.size();
  dictation.draft->review(requestID, "started");
  ASSERT_NO_FATAL_FAILURE(wake());
  ASSERT_TRUE(loop().runUntil([&] { return bubble.size() > heard; }));
  EXPECT_EQ(std::vector<Kind>(bubble.begin() + static_cast<std::ptrdiff_t>(heard), bubble.end()),
            std::vector<Kind>{Kind::refining});

  // Queued now, sent once the stop's own frames reach the service.
  dictation.draft->review(requestID, "started");
  const auto stopped = bubble.size();
  ASSERT_NO_FATAL_FAILURE(stopAndExpectDelivered("hello there"));
  EXPECT_EQ(dictation.draft->waitingOperations(requestID), 0u) << "the service sent the phase";
  EXPECT_EQ(std::vector<Kind>(bubble.begin() + static_cast<std::ptrdiff_t>(stopped), bubble.end()),
            std::vector<Kind>{Kind::ended});
  EXPECT_TRUE(dictation.draft->problems().empty());
}

// Each draft the service sends is kept in the recording's journal with the
// text it accepted, so a retry after a lost recording keeps that wording.
TEST_F(ReviewedDictationServiceTest, TheServicesDraftsAreKeptInTheRecordingsJournal) {
  auto journals = std::make_shared<KeptJournals>();
  configure = [journals](DictationController::Configuration& c) {
    c.durableRecoveryEnabled = true;
    c.durableJournalStore = journals;
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(journals->made().size(), 1u);
  const auto journal = journals->made().front();
  ASSERT_NO_FATAL_FAILURE(speak(1, "hello there"));
  ASSERT_NO_FATAL_FAILURE(revise("hello there", "Hello there."));
  ASSERT_NO_FATAL_FAILURE(expectShown("Hello there."));
  ASSERT_TRUE(settled());

  const auto kept = journal->accepted();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().raw, "hello there");
  EXPECT_EQ(kept.back().text, "Hello there.");
  ASSERT_TRUE(kept.back().serverCheckpoint);
  const auto checkpoint = nlohmann::json::parse(*kept.back().serverCheckpoint);
  EXPECT_EQ(checkpoint.at("accepted").at("text"), "Hello there.");
  EXPECT_EQ(checkpoint.at("visible_raw"), "hello there");
  EXPECT_EQ(checkpoint.at("visible_raw"), dictation.draft->draft(requestID)->raw());

  ASSERT_NO_FATAL_FAILURE(stopAndExpectDelivered("Hello there."));
  EXPECT_TRUE(dictation.draft->problems().empty());
}

TEST_F(ReviewedDictationServiceTest, AHistoryOnlyStopDeliversTheDraftAtItsShortDeadline) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(speak(1, "note to self"));
  ASSERT_NO_FATAL_FAILURE(expectShown("note to self"));
  controller->finishRecording(true);
  ASSERT_EQ(controller->state(), State::finishing);
  advance(199ms);
  EXPECT_TRUE(transcripts.empty());
  advance(1ms);
  ASSERT_TRUE(loop().runUntil([&] { return !transcripts.empty(); }));
  EXPECT_EQ(transcripts, std::vector<std::string>{"note to self"});
  EXPECT_EQ(stateAtOutcome, State::idle);
  EXPECT_NE(diagnostics.messages("[TranscriptCleanup]").back().find(" source=dictation_history_snapshot "),
            std::string::npos);
}

}  // namespace
}  // namespace rz
