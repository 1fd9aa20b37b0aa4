// The speech bubble while it listens: microphone levels reaching the live
// dot and the bucket log, voice activity and its feedback states, the first
// heartbeat (started, skipped, settled), the transcription mode's colour,
// the processing outline driven by the service's events, and the recovery
// message of an automatic batch attempt — each with its log lines, on
// virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/speech_bubble_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::RenderWorld;
using Phase = DevelopmentStreamingBubbleController::PresentationPhase;
using State = DevelopmentStreamingBubbleController::VoiceFeedbackState;
using Event = SpeechBubbleProcessingEvent;
// Levels that are not finite count as silence. Infinity is therefore stored as 0 and not as the
// loudest level, unlike a finite value above the range such as 7, which is limited to 1.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the expected line for trace t at 400 %. The first bucket classifies the level as it came
// in, the second the level after amplification: 0.05 is quiet by itself, but four times that is
// 0.2, which is low.
std::string audioLine(const char* bucket, const char* response) {
  return std::string("[DevelopmentRedPulseAudio] trace=t bucket=") + bucket + " responseBucket=" + response +
         " sensitivityPercent=400 source=microphone_rms result=rendered";
}

TEST(ListeningLevels, LevelsReachTheDotAndTheLogOnlyOnBucketChanges) {
  RenderWorld w;
  // The bubble has not begun yet, so the sample must leave no trace: the stored level stays 0 and
  // the log below starts with the first sample after the beginning.
  w.bubble->indicators().consumeAudioLevel(0.5);
  EXPECT_EQ(w.bubble->indicators().lastAudioLevel(), 0) << "ignored while hidden";
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  const auto& dot = *w.bubble->views().liveStatusView;

  // Level, the stored level and the dot's diameter: 8 + 16 × amplified^0.62
  // with the application's 400 %.
  struct Case {
    double level, stored, diameter;
  };
  // At 400 % the level is multiplied by 4 and limited to 1 before the power is taken. 0.05 gives
  // 0.2 and a diameter of about 13.9; 0.5 would give 2, is cut to 1 and reaches the full 24.
  // Silence leaves the resting 8.
  const std::vector<Case> cases = {
      {0.05, 0.05, 8 + 16 * std::pow(0.2, 0.62)},
      {0.06, 0.06, 8 + 16 * std::pow(0.24, 0.62)},  // same buckets: no line
      {kNaN, 0, 8},
      {7, 1, 24},
      {kInf, 0, 8},
      {0.5, 0.5, 24},
      {-2, 0, 8},
      {-kInf, 0, 8},
  };
  // The dot follows each sample at once, without time passing, even when the buckets stay the same
  // and no line is written.
  for (const auto& c : cases) {
    w.bubble->indicators().consumeAudioLevel(c.level);
    EXPECT_EQ(w.bubble->indicators().lastAudioLevel(), c.stored) << c.level;
    EXPECT_NEAR(dot.dotDiameter(), c.diameter, 1e-9) << c.level;
  }
  // Eight samples give six lines. 0.06 falls into the buckets of 0.05, and negative infinity into
  // those of -2. The change from 0.05 to NaN is logged although the first bucket stays quiet,
  // because the response bucket changed.
  EXPECT_EQ(w.lines("[DevelopmentRedPulseAudio]"),
            (std::vector<std::string>{audioLine("quiet", "low"), audioLine("quiet", "quiet"), audioLine("high", "high"),
                                      audioLine("quiet", "quiet"), audioLine("medium", "high"),
                                      audioLine("quiet", "quiet")}));

  // Recovering: nothing changes, not even the stored level.
  w.bubble->showRecoveryAttempt(1, {400, 300});
  // The last sample left 0 behind, so a stored 0.9 would show that recovery had let the level
  // through.
  w.bubble->indicators().consumeAudioLevel(0.9);
  EXPECT_EQ(w.bubble->indicators().lastAudioLevel(), 0);
  EXPECT_EQ(w.lines("[DevelopmentRedPulseAudio]").size(), 6u);

  // A new dictation logs its first sample again.
  w.bubble->begin({400, 300}, "u", std::nullopt);
  // The previous sample was quiet in both buckets too. This one is still logged, so the remembered
  // buckets must have been cleared by the new dictation.
  w.bubble->indicators().consumeAudioLevel(0);
  EXPECT_EQ(w.lines("[DevelopmentRedPulseAudio] trace=u").size(), 1u);
}

TEST(ListeningLevels, ASensitivityThatIsNoOptionCountsAs400) {
  auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
  // With 90 taken literally, a level of 0.2 would become 0.18 and the dot about 13.5 wide. Falling
  // back to 400 % gives 0.8 and 8 + 16 × 0.871 = 21.93.
  configuration.waveformSensitivityPercent = 90;
  RenderWorld w({}, configuration);
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  w.bubble->indicators().consumeAudioLevel(0.2);
  EXPECT_NEAR(w.bubble->views().liveStatusView->dotDiameter(), 21.93, 0.01);
  // The line keeps the configured 90, while its response bucket shows the amplification by 4 that
  // was really used: 0.2 is low, 0.8 is high.
  EXPECT_EQ(w.lines("[DevelopmentRedPulseAudio]"),
            (std::vector<std::string>{"[DevelopmentRedPulseAudio] trace=t bucket=low responseBucket=high "
                                      "sensitivityPercent=90 source=microphone_rms result=rendered"}));
}

TEST(VoiceActivity, HearingThenHeardAndOnlyAResetReturnsToQuiet) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  // The elapsed time in both log lines below counts from the beginning of the dictation. No more
  // time passes while the samples arrive, so both say 1500.
  w.advance(1500ms);
  w.bubble->indicators().consumeAudioLevel(0.3);
  EXPECT_EQ(w.bubble->indicators().voiceFeedbackState(), State::quiet) << "one attack sample is not speech yet";
  // Speech starts with the second sample in a row at or above the threshold of 0.25; a single loud
  // sample could be a click.
  w.bubble->indicators().consumeAudioLevel(0.3);
  EXPECT_EQ(w.bubble->indicators().voiceFeedbackState(), State::hearing);
  // The change to hearing renders the bubble. Its revision is kept here because the change to
  // heard renders again, and the first indicator line has to carry the earlier number.
  const int hearingRevision = w.bubble->lastRender().renderRevision;
  // Speech ends after seven quiet samples. Six leave it running and the seventh ends it, so the
  // limit is tested from both sides.
  for (int i = 0; i < 6; ++i) w.bubble->indicators().consumeAudioLevel(0.05);
  EXPECT_EQ(w.bubble->indicators().voiceFeedbackState(), State::hearing);
  w.bubble->indicators().consumeAudioLevel(0.05);
  EXPECT_EQ(w.bubble->indicators().voiceFeedbackState(), State::heard);
  // Silence after speech stays heard; speech again is hearing again.
  for (int i = 0; i < 20; ++i) w.bubble->indicators().consumeAudioLevel(0);
  EXPECT_EQ(w.bubble->indicators().voiceFeedbackState(), State::heard);

  EXPECT_EQ(w.lines("[LocalVoiceActivity]"),
            (std::vector<std::string>{
                "[LocalVoiceActivity] phase=started trace=t elapsedSinceListeningMs=1500 attackThreshold=0.25 "
                "attackSamples=2 releaseSamples=7 indicatorState=hearing indicatorStyle=balancedPulse "
                "indicatorVisible=false transcriptWords=0",
                "[LocalVoiceActivity] phase=ended trace=t elapsedSinceListeningMs=1500 attackThreshold=0.25 "
                "attackSamples=2 releaseSamples=7 indicatorState=heard indicatorStyle=balancedPulse "
                "indicatorVisible=false transcriptWords=0"}));
  // With the outline attached the indicator stays hidden, and says so.
  EXPECT_EQ(w.lines("[DevelopmentVoiceIndicator]"),
            (std::vector<std::string>{"[DevelopmentVoiceIndicator] phase=rendered state=hearing trace=t visible=false "
                                      "renderRevision=" + std::to_string(hearingRevision) + " transcriptWords=0",
                                      "[DevelopmentVoiceIndicator] phase=rendered state=heard trace=t visible=false "
                                      "renderRevision=" + std::to_string(w.bubble->lastRender().renderRevision) +
                                          " transcriptWords=0"}));
  EXPECT_TRUE(w.bubble->views().voiceActivityGlyphContainer->hidden);

  // Once words arrived, speech is recorded with the state it set: quiet.
  w.bubble->updateTranscript("hello there", true, false);
  w.bubble->indicators().consumeAudioLevel(0.3);
  w.bubble->indicators().consumeAudioLevel(0.3);
  const auto lines = w.lines("[LocalVoiceActivity] phase=started");
  // The filter matches the start from before the words as well, so the new line is the second one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("indicatorState=quiet"), std::string::npos);
  EXPECT_NE(lines[1].find("transcriptWords=2"), std::string::npos);

  // History shows the level but feeds no detector.
  w.bubble->showHistory("an older dictation", {400, 300});
  EXPECT_EQ(w.bubble->indicators().voiceFeedbackState(), State::quiet) << "the history presentation resets";
  // Four samples are twice what a start needs, so a detector that was still being fed would be
  // active by now.
  for (int i = 0; i < 4; ++i) w.bubble->indicators().consumeAudioLevel(0.8);
  EXPECT_EQ(w.bubble->indicators().lastAudioLevel(), 0.8);
  // Two lines from before the words and one after them. Speech was still running when the history
  // appeared, and the reset closes it without an ended line.
  EXPECT_EQ(w.lines("[LocalVoiceActivity]").size(), 3u);
  EXPECT_FALSE(w.bubble->indicators().voiceActivityDetector().isVoiceActive());
}

TEST(ListeningHeartbeat, StartsOnceInSilenceAndSettles) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  const auto& dot = *w.bubble->views().liveStatusView;
  // The dot is live as soon as the dictation begins, before the fade has ended; the heartbeat
  // alone waits for the fade.
  EXPECT_TRUE(dot.isLive());
  EXPECT_FALSE(dot.hidden);
  w.advance(520ms);  // the fade ends: the first heartbeat
  EXPECT_EQ(w.lines("[DevelopmentListeningHeartbeat] phase=started"),
            (std::vector<std::string>{"[DevelopmentListeningHeartbeat] phase=started trace=t beats=2 durationMs=720 "
                                      "strength=pronounced firstScale=2.75 secondScale=2.05 result=animated"}));
  // The beat consists of two animations under separate keys, one for the dot and one for its
  // shadow. Whatever stops the heartbeat has to remove both.
  EXPECT_NE(dot.dotLayer()->animation(DevelopmentListeningHeartbeatPolicy::kAnimationKey), nullptr);
  EXPECT_NE(dot.dotLayer()->animation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey), nullptr);
  // The settle comes 820 ms after the start, 100 ms later than the 720 ms of the beats. Stopping 1
  // ms short and then taking that step fixes the moment exactly.
  w.advance(819ms);
  EXPECT_TRUE(w.lines("[DevelopmentListeningHeartbeat] phase=settled").empty());
  w.advance(1ms);
  EXPECT_EQ(w.lines("[DevelopmentListeningHeartbeat] phase=settled"),
            (std::vector<std::string>{"[DevelopmentListeningHeartbeat] phase=settled trace=t strength=pronounced "
                                      "animationRunning=false diameter=8 result=resting"}));
  // A further render while the dot is still live must not start the beats again.
  w.bubble->render(false, false);
  EXPECT_EQ(dot.heartbeatStartCount(), 1) << "once per live period";
}

TEST(ListeningHeartbeat, SoundOwnsTheDotAndReduceMotionSkipsIt) {
  {
    // 0.01 is not heard; 0.0101 is, and the heartbeat gives way at once. The
    // settle then finds the dot sized by the audio.
    RenderWorld w;
    w.bubble->begin({400, 300}, "t", std::nullopt);
    w.advance(520ms);
    const auto& dot = *w.bubble->views().liveStatusView;
    // The limit itself still counts as silence, so the running heartbeat goes on.
    w.bubble->indicators().consumeAudioLevel(0.01);
    EXPECT_NE(dot.dotLayer()->animation(DevelopmentListeningHeartbeatPolicy::kAnimationKey), nullptr);
    // Amplified by 4 this is 0.0404, which makes the dot about 10.2 wide. The settle line below
    // therefore reports a diameter of 10 instead of the resting 8.
    w.bubble->indicators().consumeAudioLevel(0.0101);
    EXPECT_EQ(dot.dotLayer()->animation(DevelopmentListeningHeartbeatPolicy::kAnimationKey), nullptr);
    EXPECT_EQ(dot.dotLayer()->animation(DevelopmentListeningHeartbeatPolicy::kShadowAnimationKey), nullptr);
    EXPECT_TRUE(dot.didHearAudioForCurrentLivePeriod());
    w.advance(820ms);
    EXPECT_EQ(w.lines("[DevelopmentListeningHeartbeat] phase=settled"),
              (std::vector<std::string>{"[DevelopmentListeningHeartbeat] phase=settled trace=t strength=pronounced "
                                        "animationRunning=false diameter=10 result=audio_owned"}));
  }
  {
    // Speech before the fade ends: no heartbeat at all.
    RenderWorld w;
    w.bubble->begin({400, 300}, "t", std::nullopt);
    // The sample comes while the bubble is still fading in. It marks the live period as heard, so
    // at 520 ms the heartbeat is neither started nor logged as skipped.
    w.bubble->indicators().consumeAudioLevel(0.4);
    w.advance(2s);
    EXPECT_TRUE(w.lines("[DevelopmentListeningHeartbeat]").empty());
  }
  {
    // A second dictation within 0.82 s: the first settle ends silently.
    RenderWorld w;
    w.bubble->begin({400, 300}, "first", std::nullopt);
    w.advance(520ms);
    w.bubble->begin({400, 300}, "second", std::nullopt);
    w.advance(600ms);
    EXPECT_TRUE(w.lines("[DevelopmentListeningHeartbeat] phase=settled trace=first").empty());
  }
  {
    RenderWorld still;
    // Set before the dictation begins, so the setting is already in force when the fade ends and
    // the heartbeat is due.
    still.desktop.display().setReduceMotion(true);
    still.bubble->begin({400, 300}, "t", std::nullopt);
    still.advance(600ms);
    // A render and a direct request both ask for the pulse again. Being skipped uses up the one
    // attempt of a live period, so neither adds a second line.
    still.bubble->render(false, false);
    still.bubble->indicators().showLivePulseIfNeeded(true);
    EXPECT_EQ(still.lines("[DevelopmentListeningHeartbeat]"),
              (std::vector<std::string>{"[DevelopmentListeningHeartbeat] phase=skipped trace=t strength=pronounced "
                                        "reason=reduce_motion result=static"}))
        << "once per live period";
  }
}

TEST(LiveStatus, TheTranscriptionModeColoursTheDotAndLogsChangesOnly) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.advance(600ms);
  const auto& dot = *w.bubble->views().liveStatusView;
  // Red is the colour of the streaming mode, with which a dictation starts.
  EXPECT_EQ(dot.dotLayer()->backgroundColor, platform::Color::rgb255(255, 59, 48));
  w.bubble->indicators().setLiveTranscriptionMode(DictationLiveTranscriptionMode::appleSpeechAnalyzerOffline);
  // Setting the mode it already has must not log again; the single line expected below depends on
  // it.
  w.bubble->indicators().setLiveTranscriptionMode(DictationLiveTranscriptionMode::appleSpeechAnalyzerOffline);
  EXPECT_EQ(dot.dotLayer()->backgroundColor, platform::Color::rgb255(0, 122, 255));
  // The glow is coloured separately from the dot, so a change of mode has to reach both.
  EXPECT_EQ(dot.dotLayer()->shadow.color, platform::Color::rgb255(0, 122, 255));
  EXPECT_EQ(w.lines("[SpeechBubbleTranscriptionStatus]"),
            (std::vector<std::string>{"[SpeechBubbleTranscriptionStatus] trace=t mode=apple_speech_analyzer_offline "
                                      "dotColor=blue visible=true"}));
  // Hiding ends the live period; a new session is red again.
  w.bubble->hide();
  EXPECT_FALSE(dot.isLive());
  EXPECT_TRUE(dot.hidden);
  // Clearing the attempt with the end of the live period is what allows the next dictation its own
  // heartbeat.
  EXPECT_FALSE(dot.didAttemptHeartbeatForCurrentLivePeriod());
  // The mode goes back with the hiding itself, not with the next beginning, so the offline colour
  // cannot carry over.
  EXPECT_EQ(dot.transcriptionMode, DictationLiveTranscriptionMode::streaming);
}

// Each processing event in turn, the outline state, the status it shows
// and announces.
TEST(OutlinePresentation, EveryEventMapsToItsStateAndAnnouncement) {
  RenderWorld w;
  // The event is dropped completely and not kept for later: the first state line, written when the
  // bubble begins, still says session 0 and revision 0.
  w.bubble->outline().consumeProcessingEvent(Event::started(1));
  EXPECT_EQ(w.bubble->outline().outlineState(), SpeechBubbleOutlineState::off) << "hidden: ignored";
  w.bubble->begin({400, 300}, "t", std::nullopt);
  // One event and what must hold after it. The announcements are the whole list so far, not just
  // the new ones, so a step that should say nothing repeats the list of the step before.
  struct Step {
    const char* name;
    std::function<void()> act;
    SpeechBubbleOutlineState state;
    std::string status;
    std::vector<std::string> announcements;
  };
  const std::string listening = "Listening";
  const std::string refining = "Listening or refining. Send available text anytime.";
  // The steps build on each other and cannot be reordered. Events carry a session and mostly a
  // revision, and an older revision is dropped: started does not reset it, so 5 is still too old
  // after 7. A ready event without words changes nothing visible. Restoring goes round this order:
  // it accepts revision 4 after 10, even in a session that has ended.
  const std::vector<Step> steps = {
      {"started", [&] { w.bubble->outline().consumeProcessingEvent(Event::started(1)); }, SpeechBubbleOutlineState::loading,
       listening, {}},
      {"working 7", [&] { w.bubble->outline().consumeProcessingEvent(Event::working(1, 7)); },
       SpeechBubbleOutlineState::loading, refining, {}},
      {"started again says Listening",
       [&] { w.bubble->outline().consumeProcessingEvent(Event::started(1)); }, SpeechBubbleOutlineState::loading, listening, {}},
      {"working 5 after 7: older, ignored", [&] { w.bubble->outline().consumeProcessingEvent(Event::working(1, 5)); },
       SpeechBubbleOutlineState::loading, listening, {}},
      {"refining 8", [&] { w.bubble->outline().consumeProcessingEvent(Event::refining(1, 8)); },
       SpeechBubbleOutlineState::loading, refining, {}},
      {"ready with no words keeps loading", [&] { w.bubble->outline().consumeProcessingEvent(Event::ready(1, 9, true)); },
       SpeechBubbleOutlineState::loading, refining, {}},
      {"another session is ignored",
       [&] {
         // From here on there are words, so a ready event is no longer held back for lack of them.
         // In this step and the next, the session or the revision must be what stops it.
         w.bubble->updateTranscript("two words", true, false);
         // Revision 20 belongs to another session and must not raise the limit for session 1,
         // where revision 10 is still accepted two steps later.
         w.bubble->outline().consumeProcessingEvent(Event::ready(2, 20, true));
       },
       SpeechBubbleOutlineState::loading, refining, {}},
      {"ready older than 9 is ignored", [&] { w.bubble->outline().consumeProcessingEvent(Event::ready(1, 8, true)); },
       SpeechBubbleOutlineState::loading, refining, {}},
      {"ready refined", [&] { w.bubble->outline().consumeProcessingEvent(Event::ready(1, 10, true)); },
       SpeechBubbleOutlineState::completing, "Refined. Ready to send.", {"Refined. Ready to send."}},
      {"failed while completing does nothing", [&] { w.bubble->outline().consumeProcessingEvent(Event::failed(1, 11)); },
       SpeechBubbleOutlineState::completing, "Refined. Ready to send.", {"Refined. Ready to send."}},
      {"ended", [&] { w.bubble->outline().consumeProcessingEvent(Event::ended(1)); }, SpeechBubbleOutlineState::off, "",
       {"Refined. Ready to send."}},
      {"nothing after ended", [&] { w.bubble->outline().consumeProcessingEvent(Event::started(1)); },
       SpeechBubbleOutlineState::off, "", {"Refined. Ready to send."}},
      {"history navigation restores ready", [&] { w.bubble->outline().restoreProcessingOutline(Event::failed(1, 4)); },
       SpeechBubbleOutlineState::ready, "Ready to send.", {"Refined. Ready to send.", "Ready to send."}},
      {"the same state twice announces once", [&] { w.bubble->outline().setOutlineState(SpeechBubbleOutlineState::ready, "Again"); },
       SpeechBubbleOutlineState::ready, "Again", {"Refined. Ready to send.", "Ready to send."}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(w.bubble->outline().outlineState(), step.state) << step.name;
    // The status is read from the accessibility label, which can change without an announcement:
    // the last step sets it to "Again" while the list stays as it was.
    EXPECT_EQ(w.bubble->views().contentView->accessibilityLabel, step.status) << step.name;
    EXPECT_EQ(w.desktop.announcements().texts(), step.announcements) << step.name;
  }
  // Posted on the bubble's content at medium priority.
  for (const auto& posted : w.desktop.announcements().posted()) {
    EXPECT_EQ(posted.priority, platform::AnnouncementPriority::medium) << posted.text;
    EXPECT_EQ(posted.element, w.bubble->views().contentView->identifier()) << posted.text;
  }
  EXPECT_FALSE(w.bubble->views().outlineReadyImage->hidden);
  // Ready replaces the live dot, so the dot's live period ends although the bubble is still on
  // screen.
  EXPECT_FALSE(w.bubble->views().liveStatusView->isLive()) << "the check mark takes the dot's place";
  const auto states = w.lines("[SpeechBubbleOutline] state=");
  ASSERT_EQ(states.size(), 4u);  // loading (begin), completing, off, ready
  // A search that may match at position 0 alone, so the line has to start with this text. What
  // follows the uptime is left open because it depends on the clock.
  EXPECT_EQ(states[0].rfind("[SpeechBubbleOutline] state=loading trace=t session=0 revision=0 uptime=", 0), 0u);
  EXPECT_NE(states[1].find("state=completing trace=t session=1 revision=10 uptime="), std::string::npos);
  // The failed event with revision 11 arrived while the outline was completing. The line still
  // says 10, so that event was dropped without its revision being taken over.
  EXPECT_NE(states[2].find("state=off trace=t session=1 revision=10"), std::string::npos);
  // The restored event brings its own revision, and 4 replaces the higher 10. Setting ready once
  // more wrote no further line, since the state did not change.
  EXPECT_NE(states[3].find("state=ready trace=t session=1 revision=4"), std::string::npos);
  EXPECT_NE(states[3].find(" legacyDots=false"), std::string::npos);
}

TEST(OutlinePresentation, HistoryAndRecoveryIgnoreEvents) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  // Even with no words to show the bubble is in its history phase, which switches off the outline
  // that began as loading.
  w.bubble->showHistory("", {400, 300});
  EXPECT_EQ(w.bubble->phase(), Phase::history);
  EXPECT_TRUE(w.bubble->reveal().words().empty());
  EXPECT_EQ(w.bubble->outline().outlineState(), SpeechBubbleOutlineState::off);
  w.bubble->outline().consumeProcessingEvent(Event::started(3));
  // Restoring is tried as well as the ordinary event, because it accepts revisions the ordinary
  // way would drop. In the history phase neither may switch the outline on.
  w.bubble->outline().restoreProcessingOutline(Event::ready(3, 1, true));
  EXPECT_EQ(w.bubble->outline().outlineState(), SpeechBubbleOutlineState::off);
}

TEST(RecoveryPresentation, AnAutomaticAttemptShowsItsMessageInPlaceOfTheWords) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.bubble->updateTranscript("some words", true, false);
  int presses = 0;
  w.bubble->onRecoveryRetry = [&] { ++presses; };
  // The number is the attempt, shown out of three: 2 gives "2/3" in the message and
  // automatic_2_of_3 in the log.
  w.bubble->showRecoveryAttempt(2, {400, 300});
  EXPECT_EQ(w.bubble->phase(), Phase::recovery);
  EXPECT_EQ(w.bubble->outline().outlineState(), SpeechBubbleOutlineState::off);
  EXPECT_EQ(w.shown(), "Recovering your recording\u2026 2/3");
  // A message is centred, and that holds for the recovery alone in this test's presentation; the
  // log line below reports the alignment as well.
  EXPECT_EQ(w.bubble->transcriptAlignment(), platform::TextAlignment::center);
  EXPECT_TRUE(w.bubble->views().recoveryProgressIndicator->isAnimating());
  EXPECT_TRUE(w.bubble->views().recoveryActionsContainer->hidden);
  EXPECT_FALSE(w.bubble->recoveryActionsVisible());
  EXPECT_TRUE(w.bubble->panel()->ignoresMouseEvents) << "without actions clicks pass through";
  const auto lines = w.lines("[SpeechBubbleRecovery]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[SpeechBubbleRecovery] state=automatic_2_of_3 actionsVisible=false progressAnimating=true "
                           "alignment=center maximumMessageCenterDeltaX=",
                           0),
            0u);
  EXPECT_NE(lines[0].find(" panelVisible=true"), std::string::npos);
  // The centred message lies within a point of the bubble's middle.
  const auto delta = lines[0].substr(lines[0].find("maximumMessageCenterDeltaX=") + 27);
  EXPECT_LT(std::stod(delta), 1.5);

  // The hidden Retry button ignores a press.
  w.bubble->views().recoveryRetryButton->performClick();
  w.bubble->views().recoveryRetryButton->action();
  EXPECT_EQ(presses, 0);
  // Levels and events are ignored while recovering; a final transcript
  // brings the bubble back to listening.
  w.bubble->outline().consumeProcessingEvent(Event::started(1));
  EXPECT_EQ(w.bubble->outline().outlineState(), SpeechBubbleOutlineState::off);
  // The transcript needs no new beginning to end the recovery: the same dictation goes on, and the
  // spinner stops with the change of phase.
  w.bubble->updateTranscript("recovered words", true, false);
  EXPECT_EQ(w.bubble->phase(), Phase::listening);
  EXPECT_FALSE(w.bubble->views().recoveryProgressIndicator->isAnimating());
}

TEST(RecoveryPresentation, ActionsShowTheButtonsAndTakeTheClicks) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  int retries = 0, discards = 0;
  w.bubble->onRecoveryRetry = [&] { ++retries; };
  w.bubble->onRecoveryDiscard = [&] { ++discards; };
  // The third argument shows the actions and the last one runs the spinner; they are independent,
  // as the second call with both set shows.
  w.bubble->presentRecovery("Your recording is saved.", {400, 300}, true, "manual_available", false);
  EXPECT_FALSE(w.bubble->views().recoveryActionsContainer->hidden);
  EXPECT_FALSE(w.bubble->recoveryProgressAnimating());
  // The buttons lie in a panel that otherwise lets clicks through, so showing them has to switch
  // that off.
  EXPECT_FALSE(w.bubble->panel()->ignoresMouseEvents);
  w.bubble->views().recoveryRetryButton->action();
  w.bubble->views().recoveryDiscardButton->action();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(discards, 1);
  // A retry in flight disables Retry and spins.
  w.bubble->presentRecovery("Retrying…", {400, 300}, true, "manual_retrying", true);
  EXPECT_FALSE(w.bubble->views().recoveryRetryButton->enabled);
  EXPECT_TRUE(w.bubble->recoveryProgressAnimating());
  // The handler is called without going through the control, so the disabled look is not enough:
  // the retry in flight has to be refused in the handler too.
  w.bubble->views().recoveryRetryButton->action();
  EXPECT_EQ(retries, 1);
  EXPECT_NE(w.lines("[SpeechBubbleRecovery] state=manual_retrying actionsVisible=true progressAnimating=true")
                .size(),
            0u);
}

TEST(RecoveryPresentation, AnOfferShowsItsWholeMessage) {
  // The offers that run over the two lines a listening bubble keeps: the
  // user reads what happened and what Retry and Discard do, first line
  // included.
  const char* messages[] = {
      "Your recording is saved. Try again when you\u2019re ready, or choose Discard.",
      "Recovery could not verify the complete recording. Retry or Discard.",
      "The app closed during recording. Retry recovers the saved portion.",
      "Transcription is still having trouble, but your saved recording is safe.",
  };
  // The actions take up room of their own, so each message is shown with and without them: four
  // messages twice give eight cases.
  for (const bool actions : {true, false}) {
    for (const char* message : messages) {
      SCOPED_TRACE(std::string(message) + (actions ? " with actions" : " without"));
      // A fresh world for each case, so no line count, phase or earlier message carries over from
      // the one before.
      RenderWorld w;
      w.bubble->begin({400, 300}, "t", std::nullopt);
      w.bubble->presentRecovery(message, {400, 300}, actions, "manual_recovery_available", false);
      w.advance(600ms);
      EXPECT_EQ(w.shown(), message);
      // Keeps the test meaningful: a message that fitted the usual lines would pass the checks
      // below even if the limit still applied to recovery.
      EXPECT_GT(w.bubble->lastRender().visibleLineCount, w.bubble->configuration().transcriptActiveLineCount)
          << "the message runs over the lines a listening bubble keeps";
      EXPECT_EQ(w.bubble->lastRender().hiddenTranscriptLineCount, 0);
      // Counts words as well as lines: each word of the message must have been rendered, not just
      // enough of them to fill the visible lines.
      EXPECT_EQ(w.bubble->lastRender().renderedTranscriptWordCount, static_cast<int>(w.bubble->reveal().words().size()));
      EXPECT_TRUE(w.bubble->views().showAllArrowView->hidden);
    }
  }
}

}  // namespace
}  // namespace rz
