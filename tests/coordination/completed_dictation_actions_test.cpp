// Paging through the session history while a dictation records, closing the
// original recording restarted after spoken feedback, keeping a discarded
// dictation's partial text, and the send of a search field's own query.

#include <gtest/gtest.h>

#include "coordination/CompletedDictationActions.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/TranscriptPresentation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

using Direction = DevelopmentTranscriptHistoryNavigationDirection;
using Disposition = DevelopmentTranscriptHistoryDisposition;
using Reason = DevelopmentTranscriptHistoryCaptureReason;
using State = DictationController::State;

// Commands write a line to one shared journal, so a test compares both which calls were made and
// their order. Queries answer from the public fields and leave no trace there. The transcript is
// held by reference and must outlive the host.
class FakeHost final : public CompletedDictationActionsHost {
 public:
  explicit FakeHost(TranscriptPresentation& transcript) : transcript_(transcript) {}
  State dictationState() override { return state; }
  bool captureHeldVoicedAudio() override { return voiced; }
  bool hasDestination() override { return destination; }
  GestureInteractionPhase gestureInteractionPhase() override { return phase; }
  TranscriptDestination verifiedTranscriptDestination() override { return transcriptDestination; }
  TranscriptPresentation& transcript() override { return transcript_; }
  void recordNotice(const std::string& notice) override { journal.push_back("notice " + notice); }
  bool hasSpeechBubble() override { return speechBubble; }
  void showHistoryPageInSpeechBubble(const std::string& text) override { journal.push_back("show " + text); }
  void stopSpeechBubbleOutline() override { journal.push_back("outline off"); }
  void restoreSpeechBubbleOutline(const SpeechBubbleProcessingEvent&) override { journal.push_back("outline restored"); }
  // Going idle here lets a test tell from `state` alone whether the recording was given up.
  void discardDictation(const std::string& reason) override {
    journal.push_back("discard " + reason);
    state = State::idle;
  }
  // The attempt is journaled even when it fails. The result follows `destination`, so a host
  // without one reports that the key could not be sent.
  bool postSendKeyToDestination(SubmissionShortcut, const std::string& id, const std::string& phase) override {
    journal.push_back("send key " + id + " " + phase);
    return destination;
  }
  void clearPendingSubmissionAndHideBubbles() override { journal.push_back("clear submission, hide bubbles"); }
  void clearInteractionState() override { journal.push_back("clear interaction"); }
  void restoreOutputVolume(const std::string& reason) override { journal.push_back("volume " + reason); }
  void playErrorSound(const std::string& reason, const std::string& id) override {
    journal.push_back("error sound " + reason + " " + id);
  }
  FeedbackFlow& feedback() override { return *flow; }
  std::shared_ptr<DictationFeedbackTrace> dictationFeedbackTrace() override { return trace; }
  void clearPendingSubmission() override { journal.push_back("clear submission"); }
  void beginFinishForFeedback() override { journal.push_back("finish for feedback"); }
  // The callback is kept and not run, and the timeout is only journaled. The test can thus deliver
  // late words while the recording is closing, then call `settled` itself without waiting.
  void settleFinishForFeedback(std::chrono::milliseconds timeout, std::function<void()> done) override {
    journal.push_back("settle within " + std::to_string(timeout.count()) + " ms");
    settled = std::move(done);
  }
  void dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction action) override {
    journal.push_back(std::string("dismiss ") + rawText(action));
  }
  void setControlBubbleIdle() override { journal.push_back("control idle"); }
  void hideBubbles() override { journal.push_back("hide bubbles"); }
  void finishHistoryOnlyAnalytics() override { journal.push_back("analytics history only"); }

  State state = State::recording;
  bool voiced = false;
  bool destination = true;
  GestureInteractionPhase phase = GestureInteractionPhase::recording;
  TranscriptDestination transcriptDestination = TranscriptDestination::prose;
  bool speechBubble = true;
  std::vector<std::string> journal;
  // Null until the constructor of `ActionsWorld` sets it; `feedback()` dereferences it without a
  // check, so a host used alone must not be asked for it.
  FeedbackFlow* flow = nullptr;
  // One trace for the host's whole life, so a test can compare pointers to see whether the flow is
  // holding exactly this one.
  std::shared_ptr<DictationFeedbackTrace> trace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
  std::function<void()> settled;

 private:
  TranscriptPresentation& transcript_;
};

// The order of the members matters, because they are built from top to bottom and refer to earlier
// ones: the transcript takes the bubble, the host the transcript, the actions the host, and the
// feedback flow its own host and the reporting. Destruction runs the other way, so the diagnostics
// go last.
struct ActionsWorld {
  test::CapturedDiagnostics diagnostics;
  std::shared_ptr<BubbleController> bubble = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  TranscriptPresentation transcript{DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {}),
                                    DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
                                    platform::Runtime::clock(), bubble};
  FakeHost host{transcript};
  CompletedDictationActions actions{host};
  struct FlowHost final : FeedbackFlowHost {
    void busyWorkChanged() override {}
    TranscriptDestination verifiedTranscriptDestination() override { return TranscriptDestination::prose; }
    GestureInteractionPhase gestureInteractionPhase() override { return GestureInteractionPhase::recording; }
  } flowHost;
  FeedbackReporting reporting{{nullptr, nullptr, &Diagnostics::shared(), &platform::MainLoop::shared()},
                              platform::systemClock()};
  FeedbackFlow feedback{FeedbackFlow::Dependencies{DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {}),
                                                   std::make_shared<DictationFeedbackPanel>(),
                                                   std::make_shared<DictationFeedbackPanel>(),
                                                   std::make_shared<DictationFeedbackPanel>(), &reporting,
                                                   &Diagnostics::shared()},
                        flowHost, platform::systemClock()};

  // The host is built before the feedback flow, so the pointer can only be handed over here, once
  // both exist.
  ActionsWorld() { host.flow = &feedback; }

  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  // Oldest first, so the last one given is the newest entry.
  void remember(std::initializer_list<std::pair<const char*, Disposition>> entries) {
    for (const auto& [text, disposition] : entries) transcript.rememberHistoryEntry(text, Reason::completed, disposition);
  }
};

TEST(CompletedDictationActions, PagingIsRefusedUnlessTheDictationRecords) {
  struct Row {
    const char* what;
    State state;
    bool destination;
    GestureInteractionPhase phase;
  };
  // Recording alone is not enough: there must also be a destination, and the gesture must have
  // reached its recording phase. The first four rows break one of these conditions each; the idle
  // row breaks the state and the phase together.
  const Row rows[] = {
      {"finishing", State::finishing, true, GestureInteractionPhase::recording},
      {"no destination", State::recording, false, GestureInteractionPhase::recording},
      {"target only prepared", State::recording, true, GestureInteractionPhase::targetPrepared},
      {"activation committed", State::recording, true, GestureInteractionPhase::activationCommitted},
      {"idle", State::idle, true, GestureInteractionPhase::hidden},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ActionsWorld w;
    // With an entry to page to, the refusal cannot come from an empty history, which has a reason
    // of its own.
    w.remember({{"first", Disposition::insertable}});
    w.host.state = row.state;
    w.host.destination = row.destination;
    w.host.phase = row.phase;
    EXPECT_FALSE(w.actions.navigateProductTranscriptHistory(Direction::older));
    const auto events = w.diagnostics.events("[TranscriptHistory] action=navigate_rejected");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "[TranscriptHistory] action=navigate_rejected direction=older reason=not_recording_dictation");
    EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
    // A refusal leaves the history closed, no entry selected and the host untouched, so whatever
    // the bubble was showing stays.
    EXPECT_FALSE(w.transcript.historyVisible());
    EXPECT_FALSE(w.transcript.history().selected());
    EXPECT_TRUE(w.host.journal.empty());
  }
}

TEST(CompletedDictationActions, PagingOlderAndNewerWhileTheRecordingGoesOn) {
  ActionsWorld w;
  // Has to come before any entry is remembered. It also writes a line, which is why the steps
  // below count lines from their own starting point.
  EXPECT_FALSE(w.actions.navigateProductTranscriptHistory(Direction::older)) << "empty history";
  w.remember({{"the oldest note.", Disposition::insertable},
              {"a cut-off recording", Disposition::incompleteRecording},
              {"weather today?", Disposition::insertable}});
  // These are the live words that the last step must bring back; paging through older entries must
  // not overwrite them.
  w.transcript.setCurrentProviderTranscript("what I am saying now");
  // For a search destination the shown text loses its closing punctuation, while the continuation
  // prefix keeps it: "weather today?" is shown as "weather today" but remains "weather today?" in
  // the prefix.
  w.host.transcriptDestination = TranscriptDestination::search;

  struct Step {
    Direction direction;
    bool shown;
    std::string prefix;
    std::vector<std::string> journal;
    std::string line;
  };
  // Positions count from the newest entry as 1, with 0 for the live page, so the shown steps run
  // 1, 2, 3, 3, 2, 1, 0. The cut-off recording can be looked at but not inserted: it leaves the
  // prefix empty and puts up a notice before its page. An empty `line` means only that the wording
  // is not compared; the line itself must still be written.
  const Step steps[] = {
      {Direction::newer, false, "", {}, "navigate_rejected direction=newer reason=empty_or_not_browsing"},
      {Direction::older, true, "weather today?", {"show weather today", "outline off"},
       "page_presented direction=older pageSource=retained position=1 count=3 liveTranscriptIncluded=false "
       "retainedTranscriptIncluded=true recordingContinues=true"},
      {Direction::older, true, "",
       {"notice This recovered item is for review only and can\u2019t be inserted automatically.",
        "show a cut-off recording", "outline off"},
       "page_presented direction=older pageSource=retained position=2 count=3 liveTranscriptIncluded=false "
       "retainedTranscriptIncluded=true recordingContinues=true"},
      {Direction::older, true, "the oldest note.", {"show the oldest note", "outline off"},
       "page_presented direction=older pageSource=retained position=3 count=3 liveTranscriptIncluded=false "
       "retainedTranscriptIncluded=true recordingContinues=true"},
      // The oldest entry stays put.
      {Direction::older, true, "the oldest note.", {"show the oldest note", "outline off"},
       "page_presented direction=older pageSource=retained position=3 count=3 liveTranscriptIncluded=false "
       "retainedTranscriptIncluded=true recordingContinues=true"},
      {Direction::newer, true, "",
       {"notice This recovered item is for review only and can\u2019t be inserted automatically.",
        "show a cut-off recording", "outline off"},
       ""},
      {Direction::newer, true, "weather today?", {"show weather today", "outline off"}, ""},
      {Direction::newer, true, "", {"show what I am saying now"},
       "page_presented direction=newer pageSource=live position=0 count=3 liveTranscriptIncluded=true "
       "retainedTranscriptIncluded=false recordingContinues=true"},
  };
  size_t stepIndex = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++stepIndex));
    w.host.journal.clear();
    // Taken anew for each step, since the world and its captured lines carry over from one step to
    // the next. The paging position carries over as well, so the steps cannot be reordered.
    const auto before = w.lines("[TranscriptHistory] action=").size();
    EXPECT_EQ(w.actions.navigateProductTranscriptHistory(step.direction), step.shown);
    EXPECT_EQ(w.transcript.continuationPrefix(), step.prefix);
    EXPECT_EQ(w.host.journal, step.journal);
    const auto lines = w.lines("[TranscriptHistory] action=");
    // Refused or shown, a step writes exactly one line. This is an assertion because `back()`
    // below would otherwise read a line from an earlier step.
    ASSERT_EQ(lines.size(), before + 1);
    if (!step.line.empty()) {
      EXPECT_EQ(lines.back(), "[TranscriptHistory] action=" + step.line);
    }
  }
  EXPECT_TRUE(w.transcript.historyVisible());
  EXPECT_EQ(w.host.state, State::recording) << "paging never stops the recording";
}

TEST(CompletedDictationActions, TheLivePageBringsBackTheProcessingOutline) {
  ActionsWorld w;
  w.remember({{"earlier", Disposition::insertable}});
  // The transcript remembers that processing is under way. Turning to an older page takes the
  // outline off, and only this remembered event lets the live page put it back; in the paging test
  // above there is none, and the live page is shown without any outline call.
  w.transcript.noteProcessingEvent(SpeechBubbleProcessingEvent::started(1));
  ASSERT_TRUE(w.actions.navigateProductTranscriptHistory(Direction::older));
  w.host.journal.clear();
  ASSERT_TRUE(w.actions.navigateProductTranscriptHistory(Direction::newer));
  // No provider text was set, so the live page is shown empty. The text comes first and the
  // outline after it.
  EXPECT_EQ(w.host.journal, (std::vector<std::string>{"show ", "outline restored"}));

  // Without a speech bubble only the state moves.
  w.host.speechBubble = false;
  w.host.journal.clear();
  // The call still succeeds and the prefix becomes "earlier", although there is nothing to draw
  // on. What will be inserted must not depend on a bubble being present.
  ASSERT_TRUE(w.actions.navigateProductTranscriptHistory(Direction::older));
  EXPECT_TRUE(w.host.journal.empty());
  EXPECT_EQ(w.transcript.continuationPrefix(), "earlier");
}

TEST(CompletedDictationActions, TheReturnedRecordingClosesIntoTheHistoryOnce) {
  struct Row {
    const char* what;
    // Runs between the request to close and the settling, the interval in which the last words of
    // a recording can still arrive.
    std::function<void(FeedbackFlow&)> whileClosing;  // what the dictation delivers before it settles
    std::string kept;
    Disposition disposition;
    const char* finalReply;
  };
  // Later words replace the earlier ones, so the history gets the fullest version known when the
  // recording settles. Only a final text makes the entry insertable and reports `finalReply=true`;
  // a partial, however long, is kept as an incomplete recording.
  const Row rows[] = {
      {"nothing more arrives: the words so far", [](FeedbackFlow&) {}, "send the minutes",
       Disposition::incompleteRecording, "false"},
      {"a later partial", [](FeedbackFlow& f) { f.keepReturnedOriginalPartial("send the minutes today"); },
       "send the minutes today", Disposition::incompleteRecording, "false"},
      {"the final text", [](FeedbackFlow& f) { f.keepReturnedOriginalFinal("send the minutes today please"); },
       "send the minutes today please", Disposition::insertable, "true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ActionsWorld w;
    // The flow has to know of a returned recording, here number 7, before it can be closed. The
    // words set next are what is kept if nothing more arrives.
    w.feedback.originalRecordingRestarted(7);
    w.transcript.setCurrentProviderTranscript("send the minutes");

    w.actions.safelyCloseReturnedFeedbackRecording();
    // The bubbles disappear before the wait for the final words begins, so the user does not sit
    // through up to ten seconds of settling. Nothing is in the history yet at this point.
    EXPECT_EQ(w.host.journal,
              (std::vector<std::string>{"clear submission", "finish for feedback", "dismiss history_only",
                                        "control idle", "hide bubbles", "settle within 10000 ms"}));
    EXPECT_EQ(w.transcript.completionAction(), DevelopmentBubbleCompletionAction::historyOnly);
    // The flow takes the host's trace for the time of the closing and lets go of it on settling,
    // which is checked again below.
    EXPECT_EQ(w.feedback.originalTrace(), w.host.trace) << "the state reactions hold back while it closes";
    EXPECT_EQ(w.lines("[FeedbackReturnClose]"),
              std::vector<std::string>{"[FeedbackReturnClose] action=close_requested hiddenImmediately=true"});

    // A second press while it closes changes nothing.
    w.host.journal.clear();
    // If this press got through, it would ask for a second settling and the same recording could
    // end up in the history twice.
    w.actions.safelyCloseReturnedFeedbackRecording();
    EXPECT_TRUE(w.host.journal.empty());

    row.whileClosing(w.feedback);
    // Calling an empty `std::function` throws, so a close that never asked to settle should fail
    // here with a clear message.
    ASSERT_TRUE(w.host.settled);
    w.host.settled();
    // The size is asserted before the first entry is read. Exactly one entry also shows that the
    // second press added nothing.
    ASSERT_EQ(w.transcript.history().entries.size(), 1u);
    EXPECT_EQ(w.transcript.history().entries[0].transcript, row.kept);
    EXPECT_EQ(w.transcript.history().entries[0].reason, Reason::closed);
    EXPECT_EQ(w.transcript.history().entries[0].disposition, row.disposition);
    EXPECT_EQ(w.host.journal,
              (std::vector<std::string>{"analytics history only", "clear interaction", "hide bubbles"}));
    EXPECT_EQ(w.lines("[FeedbackReturnClose] action=settled"),
              std::vector<std::string>{std::string("[FeedbackReturnClose] action=settled state=idle "
                                                   "historyRetained=true finalReply=") +
                                       row.finalReply + " retryPresented=false restarted=false"});
    // The trace, the recording's number and the transition are all given up together; any of them
    // left behind would make the flow look as if it were still closing.
    EXPECT_EQ(w.feedback.originalTrace(), nullptr);
    EXPECT_FALSE(w.feedback.returnedRecordingID());
    EXPECT_EQ(w.feedback.recordingTransition(), FeedbackFlow::RecordingTransition::none);

    // Closed and settled: the next returned recording can be closed again.
    w.host.journal.clear();
    w.actions.safelyCloseReturnedFeedbackRecording();
    EXPECT_FALSE(w.host.journal.empty());
  }
}

TEST(CompletedDictationActions, ADiscardKeepsWhatWasSaidBeforeTheAudioGoes) {
  struct Row {
    const char* what;
    bool keeps;
    bool historyVisible;
    std::string prefix;
    std::string provider;
    std::vector<std::string> history;
    std::string line;
  };
  // The prefix and the spoken words are joined with a space: "Dear team," and "the build is green"
  // become one entry with the reason `continued`. While a history page is shown the prefix is left
  // out, so only the new words are stored, as `completed`. Words of nothing but spaces store no
  // entry but still write their line, with `stored=false`.
  const Row rows[] = {
      {"an ordinary discard keeps nothing", false, false, "", "half a sentence", {}, ""},
      {"a recovery discard keeps the words", true, false, "", "half a sentence", {"half a sentence"},
       "stored=true reason=completed beforeAudioDelete=true"},
      {"with the continuation it extends", true, false, "Dear team,", "the build is green", {"Dear team, the build is green"},
       "stored=true reason=continued beforeAudioDelete=true"},
      {"a history page shown drops the prefix", true, true, "Dear team,", "the build is green", {"the build is green"},
       "stored=true reason=completed beforeAudioDelete=true"},
      {"nothing said", true, false, "", "  ", {}, "stored=false reason=completed beforeAudioDelete=true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ActionsWorld w;
    w.transcript.setHistoryVisible(row.historyVisible);
    w.transcript.setContinuationPrefix(row.prefix);
    w.transcript.setCurrentProviderTranscript(row.provider);
    // The discard takes the step only for a recording offered for recovery.
    if (row.keeps) CompletedDictationActions::keepPartialTranscriptBeforeDiscard(w.transcript);
    std::vector<std::string> texts;
    for (const auto& entry : w.transcript.history().entries) {
      texts.push_back(entry.transcript);
      // Unlike a recording cut off while closing, a partial kept on discard may be inserted later.
      EXPECT_EQ(entry.disposition, Disposition::insertable);
    }
    EXPECT_EQ(texts, row.history);
    const auto lines = w.lines("[TranscriptHistory] action=recovery_discard_partial");
    // An empty expectation means the step was not taken at all, which differs from a step that
    // found nothing to store and said so.
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"[TranscriptHistory] action=recovery_discard_partial " + row.line});
    }
  }
}

TEST(CompletedDictationActions, AnEmptySearchSendsTheFieldsOwnQuery) {
  struct Row {
    const char* what;
    bool voiced;
    bool destination;
    std::vector<std::string> journal;
    std::string line;
  };
  // In silence the recording is discarded first and only then is the key sent, so the field's
  // query goes out with no capture running. The cleanup and the volume follow even when the key
  // could not be sent; the error sound then comes last. Voiced audio stops everything at the
  // start: only the error sound plays, and the recording goes on so that its words can still
  // arrive.
  const Row rows[] = {
      {"silence, into the field", false, true,
       {"discard controller_cleanup", "send key {id} existing_search", "clear submission, hide bubbles",
        "clear interaction", "volume empty_search"},
       "[EmptySearchSubmission] dispatched=true insertion=false retry=false captureStopped=true"},
      {"no destination", false, false,
       {"discard controller_cleanup", "send key {id} existing_search", "clear submission, hide bubbles",
        "clear interaction", "volume empty_search", "error sound return_dispatch_failed {id}"},
       "[EmptySearchSubmission] dispatched=false insertion=false retry=false captureStopped=true"},
      {"voiced audio whose words have not come", true, true,
       {"error sound empty_search_voiced_audio {id}"},
       "[EmptySearchSubmission] dispatched=false insertion=false retry=false captureStopped=false "
       "reason=voiced_audio_pending"},
  };
  // Every step of the send names the recording's attempt.
  const auto named = [](std::vector<std::string> journal, const std::string& id) {
    // Each attempt brings its own id, so the rows carry a placeholder of four characters that is
    // filled in here. The journal is taken by value, which leaves the constant row unchanged. An
    // entry without the placeholder passes through as it is.
    for (auto& entry : journal) {
      if (const auto at = entry.find("{id}"); at != std::string::npos) entry.replace(at, 4, id);
    }
    return journal;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ActionsWorld w;
    w.host.voiced = row.voiced;
    w.host.destination = row.destination;
    // Made before the call so that its id is known to the expectation as well; the key and the
    // error sound must both name this attempt.
    const auto attempt = DictationAttempt::startedWithoutGesture(TranscriptDestination::search);
    w.actions.submitExistingSearch(SubmissionShortcut::returnKey, attempt);
    EXPECT_EQ(w.host.journal, named(row.journal, attempt.id()));
    EXPECT_EQ(w.lines("[EmptySearchSubmission]"), std::vector<std::string>{row.line});
    if (row.voiced) {
      // Beside the refusal, what the event history keeps of it.
      const auto told = w.diagnostics.events("[EmptySearchSubmission]");
      // The stored reason is worded differently from the line: the message says
      // `voiced_audio_pending`, the metadata `audio_signal_detected`. Changing one does not change
      // the other.
      EXPECT_EQ(told.back().metadata,
                (DiagnosticMetadata{{"outcome", "rejected"}, {"reason", "audio_signal_detected"}}));
    }
    // Only `discardDictation` moves this host to idle, so a state still at recording proves that
    // the refused search left the dictation alone.
    EXPECT_EQ(w.host.state, row.voiced ? State::recording : State::idle);
  }
}

}  // namespace
}  // namespace rz
