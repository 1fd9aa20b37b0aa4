/*
 * Each starter builds a tap handler and a small record of how its start is reported, and all of
 * them meet in one private start routine. That routine installs the tap, prepares and starts the
 * engine, and only then tells the host that capture runs. Audio afterwards flows from the engine
 * through the observing block to the handler, which feeds the speech consumer and then the level
 * reporter. The tap flag and the prepared microphone live on the host, so this object keeps no
 * state of its own between calls.
 */
#include "dictation/DictationAudioCapture.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/NativeErrorEvidence.h"
#include "foundation/TimelineObservations.h"
#include "foundation/UserFacingFailure.h"
#include "platform/clock.h"
#include "platform/native_error.h"
#include "providers/AppleSpeechAnalyzer.h"

namespace rz {

namespace {

// The audio unit's "failed initialization" status: the engine reports a
// start failure without a code of its own.
constexpr int32_t kEngineStartFailedStatus = -10875;

std::string flag(bool value) { return value ? "true" : "false"; }

// Formats a sample rate for a log line, dropping any fraction: 44100.7 gives "44100". The guards
// come first because converting NaN, infinity or an out-of-range double to an integer is undefined
// behaviour. The upper test uses >= because the largest int64 rounds up to 2^63 as a double, a
// value that no longer fits.
std::string wholeRate(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return "0";
  if (rate >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::to_string(std::numeric_limits<int64_t>::max());
  }
  return std::to_string(static_cast<int64_t>(rate));
}

std::string elapsedMillisecondsSince(const platform::Clock& clock, platform::Duration start) {
  const auto elapsed = clock.systemUptime() - start;
  // The cast truncates, so 12.9 ms is written as "12" and anything under a millisecond as "0".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Reads the workflow id and the history sink once, when it is constructed. The events of one start
// thus carry the same workflow even if the active one changes while the engine is starting.
struct Timeline {
  std::optional<std::string> workflow = Diagnostics::shared().activeWorkflowID();
  std::shared_ptr<DiagnosticHistorySink> history = DiagnosticHistorySink::shared();

  void emit(const std::string& event, const DiagnosticTimeline::Fields& fields = {}) const {
    DiagnosticTimeline::emit(event, DictationAudioCapture::kCategory, fields, workflow, history);
  }
};

}  // namespace

// What tells the three starters apart.
struct DictationAudioCapture::Variant {
  // The on-device start turns this off; the other starters keep the default.
  bool tellsNetworkQualityTracker = true;
  std::string startupDetail;
  std::string logLine;
  uint64_t sessionID = 0;
};

DictationAudioCapture::TapHandler DictationAudioCapture::makeAudioTapHandler(
    std::shared_ptr<AlternateSpeechAudioInput> streamer,
    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter) {
  // Both pointers are moved into the closure, so the tap block shares ownership of them for as
  // long as it exists. Either may be null, in which case that half is skipped.
  return [streamer = std::move(streamer), levelReporter = std::move(levelReporter)](const platform::PCMBuffer& buffer) {
    if (streamer) streamer->append(buffer);
    if (levelReporter) levelReporter->consume(buffer);
  };
}

DictationAudioCapture::TapHandler DictationAudioCapture::makeHybridProviderAudioTapHandler(
    std::shared_ptr<HybridProviderAudioFanout> fanout,
    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter) {
  return [fanout = std::move(fanout), levelReporter = std::move(levelReporter)](const platform::PCMBuffer& buffer) {
    if (fanout) fanout->append(buffer);
    if (levelReporter) levelReporter->consume(buffer);
  };
}

DictationAudioCapture::TapHandler DictationAudioCapture::makeAppleSpeechAudioTapHandler(
    std::shared_ptr<AppleSpeechAnalyzerSession> session,
    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter) {
  // The input is looked up once, here on the calling thread, so the render thread never goes
  // through the session. The closure holds the input and not the session; without a session only
  // the levels are fed.
  auto input = session ? session->audioInput() : nullptr;
  return [input = std::move(input), levelReporter = std::move(levelReporter)](const platform::PCMBuffer& buffer) {
    if (input) input->append(buffer);
    if (levelReporter) levelReporter->consume(buffer);
  };
}

DictationAudioCapture::TapHandler DictationAudioCapture::makeAppleSpeechAudioTapHandler(
    std::shared_ptr<DictationAppleSpeechSession> session,
    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter) {
  // Unlike the overload above, this closure holds the session itself, because the session's own
  // append takes the buffers. The session therefore lives at least as long as the tap block does.
  return [session = std::move(session), levelReporter = std::move(levelReporter)](const platform::PCMBuffer& buffer) {
    if (session) session->append(buffer);
    if (levelReporter) levelReporter->consume(buffer);
  };
}

platform::AudioEngine::TapBlock DictationAudioCapture::observedAudioTap(
    TapHandler handler, std::shared_ptr<FirstAudioBufferObservation> observation) {
  return [handler = std::move(handler), observation = std::move(observation)](const platform::PCMBuffer& buffer,
                                                                              int64_t) {
    // An empty buffer is no audio: it must neither count as the first one
    // nor reach the fan-out, whose copy of it would fail the recording.
    if (buffer.frameLength == 0) return;
    // The observation runs before the handler, so the time the handler spends on the first buffer
    // does not delay it.
    if (observation) observation->observe(buffer);
    if (handler) handler(buffer);
  };
}

bool DictationAudioCapture::startAudioCapture(const platform::AudioFormat& format,
                                              std::shared_ptr<AlternateSpeechAudioInput> streamer,
                                              std::shared_ptr<HybridProviderAudioFanout> hybridFanout,
                                              std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter,
                                              uint64_t sessionID, const std::string& relativeToCue) {
  // A fan-out takes precedence over the streamer. The format is used only for the log line below;
  // it is not passed on to the tap.
  auto handler = hybridFanout ? makeHybridProviderAudioTapHandler(std::move(hybridFanout), std::move(levelReporter))
                              : makeAudioTapHandler(std::move(streamer), std::move(levelReporter));
  Variant variant;
  variant.sessionID = sessionID;
  variant.startupDetail = "relativeToListeningCue=" + relativeToCue;
  variant.logLine = "[AlternateSpeech] session=" + std::to_string(sessionID) + " recording started inputRate=" +
                    wholeRate(format.sampleRate) +
                    " outputRate=16000 networkMayStillBeConnecting=true relativeToListeningCue=" + relativeToCue;
  return start(std::move(handler), variant);
}

bool DictationAudioCapture::startAppleSpeechAudioCapture(const platform::AudioFormat& format,
                                                         std::shared_ptr<AppleSpeechAnalyzerSession> session,
                                                         std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter,
                                                         uint64_t sessionID, const std::string& relativeToCue) {
  return startAppleSpeech(format, makeAppleSpeechAudioTapHandler(std::move(session), std::move(levelReporter)),
                          sessionID, relativeToCue);
}

bool DictationAudioCapture::startAppleSpeechAudioCapture(const platform::AudioFormat& format,
                                                         std::shared_ptr<DictationAppleSpeechSession> session,
                                                         std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter,
                                                         uint64_t sessionID, const std::string& relativeToCue) {
  return startAppleSpeech(format, makeAppleSpeechAudioTapHandler(std::move(session), std::move(levelReporter)),
                          sessionID, relativeToCue);
}

bool DictationAudioCapture::startAppleSpeech(const platform::AudioFormat& format, TapHandler handler,
                                             uint64_t sessionID, const std::string& relativeToCue) {
  Variant variant;
  variant.sessionID = sessionID;
  // This path is logged as network=false, so the tracker is not told of a capture.
  variant.tellsNetworkQualityTracker = false;
  variant.startupDetail = "provider=appleSpeechAnalyzer relativeToListeningCue=" + relativeToCue;
  variant.logLine = "[AppleSpeechAnalyzer] session=" + std::to_string(sessionID) +
                    " phase=recording_started inputRate=" + wholeRate(format.sampleRate) +
                    " relativeToListeningCue=" + relativeToCue + " network=false";
  return start(std::move(handler), variant);
}

bool DictationAudioCapture::startHybridProviderAudioCapture(
    const platform::AudioFormat& format, std::shared_ptr<HybridProviderAudioFanout> fanout,
    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter, uint64_t sessionID,
    const std::string& relativeToCue) {
  // The provider is read once, so the startup detail and the log line name the same one even if
  // the host's choice changes later.
  const std::string provider = developmentTranscriptionProviderName(host_.activeTranscriptionProvider());
  Variant variant;
  variant.sessionID = sessionID;
  variant.startupDetail = "provider=" + provider + " relativeToListeningCue=" + relativeToCue;
  variant.logLine = "[HybridTranscription] session=" + std::to_string(sessionID) +
                    " phase=recording_started inputRate=" + wholeRate(format.sampleRate) +
                    " relativeToListeningCue=" + relativeToCue + " primaryProvider=" + provider +
                    " primaryBuffered=true";
  return start(makeHybridProviderAudioTapHandler(std::move(fanout), std::move(levelReporter)), variant);
}

// The order matters. The tap goes in before the engine starts, so the first buffers already have
// somewhere to go, and the host hears of a running capture only after the engine has started. When
// the engine does not start, the tap and its flag stay set, and removeInputTapIfNeeded can still
// take the tap away.
bool DictationAudioCapture::start(TapHandler handler, const Variant& variant) {
  const Timeline timeline;
  auto& engine = host_.audioEngine();
  // The uptime handed over here is read before prepare and start, so a delay counted from it
  // includes both.
  auto observation = std::make_shared<FirstAudioBufferObservation>(
      clock_.systemUptime(), timeline.workflow, timeline.history, host_.latencyTrace(), clock_);
  // A leftover tap is the caller's to remove first; a second one is refused
  // by the engine and nothing is reported here.
  (void)engine.installTap(0, observedAudioTap(std::move(handler), std::move(observation)));
  host_.setInputTapInstalled(true);

  const auto prepareStarted = clock_.systemUptime();
  timeline.emit("audio_prepare_begin");
  MainActorOperation::measure("audio_engine_prepare", [&engine] { engine.prepare(); });
  timeline.emit("audio_prepare_end", {{"elapsedMs", elapsedMillisecondsSince(clock_, prepareStarted)}});

  const auto startStarted = clock_.systemUptime();
  timeline.emit("audio_start_begin");
  const bool started = MainActorOperation::measure("audio_engine_start", [&engine] { return engine.start(); });
  if (!started) {
    // The engine only answers true or false, so a status is supplied here to give the timeline an
    // error it can record.
    DiagnosticTimeline::error(platform::NativeError::osStatus(kEngineStartFailedStatus, "the audio engine did not start"),
                              "audio_start", timeline.workflow, timeline.history);
    // The false argument says that this failure does not call for an app update.
    host_.fail(UserFacingFailure(UserFacingFailure::microphoneUnusable).rawValue(), false);
    return false;
  }
  timeline.emit("audio_start_end",
                {{"elapsedMs", elapsedMillisecondsSince(clock_, startStarted)}, {"engineRunning", flag(engine.isRunning())}});

  // Reached only with a running engine, so a failed start never consumes the first-tap preparation
  // through this call.
  host_.consumeFirstTapMicrophonePreparation();
  // This time is on the reference-date clock, unlike the uptime readings above, which serve only
  // to measure intervals. The two must not be subtracted from each other.
  host_.captureStarted(clock_.referenceDateSeconds());
  if (variant.tellsNetworkQualityTracker) {
    // The session id ties the mark to this recording. The tracker is optional, and a host without
    // one simply skips the step.
    if (auto tracker = host_.networkQualityTracker()) tracker->markCaptureStarted(variant.sessionID);
  }
  host_.recordStartupPhase("audio_capture_started", variant.startupDetail);
  (void)Diagnostics::shared().recordWithRemoteReceipt(variant.logLine, DiagnosticLevel::notice, {}, true);
  return true;
}

void DictationAudioCapture::removeInputTapIfNeeded() {
  // The host's flag makes repeated calls harmless: the second finds it cleared and returns without
  // touching the engine or emitting an event.
  if (!host_.inputTapInstalled()) return;
  auto& engine = host_.audioEngine();
  engine.removeTap(0);
  host_.setInputTapInstalled(false);
  // A new Timeline is made here, so the event carries the workflow active at removal, which may
  // differ from the one at the start.
  Timeline{}.emit("audio_cleanup", {{"engineRunning", flag(engine.isRunning())}});
}

void DictationAudioCapture::stopAudioEngineAndReleaseFirstTapPreparation(const std::string&) {
  // No first-tap preparation release is ever pending: the first tap never
  // prepares the microphone.
  host_.microphoneInputPrewarmDriver().stopEngine();
  host_.clearPreparedMicrophoneInputForFirstTap();
}

}  // namespace rz
