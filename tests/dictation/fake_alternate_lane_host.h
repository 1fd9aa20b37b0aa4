/*
 * Runs a real alternate lane on virtual time against doubles that return fixed values or write
 * each request down as a line of text, so a test compares the lane's behaviour as an ordered list.
 * The lane's microphone gate is parked in the host until the test answers it, and provider replies
 * come through the fake connection. Phase, authority and fan-out live in the fake host: the lane
 * writes them and reads them back, and a test may set them too. The fixture builds the lane, gives
 * it a prepared connection before starting it, and clears the host's calls so that a test sees
 * only what follows.
 */
#pragma once
// What a recording on the alternate provider is driven over in its own
// tests: the session as the lane sees it (a fake host that notes what the
// lane asked of it), a quiet on-device lane host, a recovery recording that
// keeps nothing, a tracker that notes what it is told, and the fixture that
// builds a lane over them.
//
// Main thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictation/DictationAlternateLane.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/NetworkQualitySignals.h"
#include "fake_alternate_connection.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "support/test_world.h"

namespace rz::test {

using LanePhase = DictationAlternateLane::Phase;
using LaneProvider = DevelopmentTranscriptionProvider;
using LaneCalls = std::vector<std::string>;

// The on-device lane's view of the session: nothing of it is looked at
// here.
class QuietOnDeviceHost final : public HybridOnDeviceLane::Host {
 public:
  // Session 1 and the alternate provider are also what the fake lane host starts with, so both
  // lanes see the same session. A test that changes the session there does not change it here.
  uint64_t currentSessionID() const override { return 1; }
  LaneProvider activeProvider() const override { return LaneProvider::alternateSpeech; }
  bool sessionInProgress() const override { return true; }
  bool finishing() const override { return false; }
  bool serverAuthorityEstablished() const override { return false; }
  void describeSession(HybridProvisionalText::Context&) override {}
  // This and the requests below are dropped, so what the on-device lane asks of its own host does
  // not show up in the calls of the fake lane host.
  void republishServerTranscript(LaneProvider, uint64_t, const std::string&) override {}
  void stopSupplementalMonitoring() override {}
  void cancelAlternateAppleFallback() override {}
  void cancelFinishWatchdog() override {}
  void complete(const std::string&, const std::string&) override {}
  // The same version the fake lane host gives, so the two lanes do not disagree about the system
  // they run on.
  int operatingSystemMajorVersion() const override { return 26; }
};

// A recovery recording that keeps nothing.
class KeptRecording final : public RecoveryRecordingWriting {
 public:
  void append(std::span<const uint8_t>) override {}
  void discard() override {}
  // There is no recording to hand over, although the writer does not report recovery as
  // unavailable. The lane therefore meets an empty result, not a declared failure.
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override { return nullptr; }
  bool recoveryUnavailable() const override { return false; }
};

// What the tracker is told about the socket and the transport.
class RecordingTracker final : public DictationNetworkQualityTracker {
 public:
  // Built on the test's scheduler and main thread, so its timing follows virtual time.
  explicit RecordingTracker(TestWorld& world)
      : DictationNetworkQualityTracker(world.scheduler(), world.mainThread(), 2000, 2000, 450) {}
  // Says yes for any session, even after a responsive socket was reported, because the overrides
  // below only note the call and do not pass it on to the base class.
  bool needsSocketProbe(uint64_t) const override { return true; }
  // Session 1 with a round trip of 40 is noted as "responsive 1 40".
  void markSocketResponsive(uint64_t sessionID, int64_t roundTrip) override {
    calls.push_back("responsive " + std::to_string(sessionID) + " " + std::to_string(roundTrip));
  }
  void markSocketProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code) override {
    calls.push_back("probe failed " + std::to_string(sessionID) + " " + domain + " " + std::to_string(code));
  }
  void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) override {
    calls.push_back("transport " + std::to_string(sessionID) + " " + signal.diagnosticDescription());
  }
  LaneCalls calls;
};

// The session as the lane sees it, and what the lane asked of it.
class FakeLaneHost final : public DictationAlternateLane::Host {
 public:
  // Keeps a reference, so the on-device lane must exist before the host and outlive it; the
  // fixture's member order sees to that.
  explicit FakeLaneHost(HybridOnDeviceLane& onDevice) : onDevice(onDevice) {}
  uint64_t currentSessionID() const override { return session; }
  LanePhase phase() const override { return currentPhase; }
  LaneProvider provider() const override { return activeProvider; }
  bool captureContinuesWhileFinishing() const override { return captureContinues; }
  // The phase changes within the call, so a lane that asks for it straight afterwards already sees
  // finishing.
  void enterFinishing() override {
    calls.push_back("enter finishing");
    currentPhase = LanePhase::finishing;
  }
  // Only noted: the phase stays as it was after a failure or a completion. A test that needs the
  // session to have ended has to set that itself.
  void fail(const std::string& message) override { calls.push_back("fail " + message); }
  void complete(const std::string& transcript, const std::string& source,
                std::optional<AudioSpeechMetrics> metrics) override {
    // The quotes make an empty transcript visible, as in "complete '' " followed by the source.
    // Metrics are noted as present or absent, without their values.
    calls.push_back("complete '" + transcript + "' " + source + (metrics ? " with metrics" : ""));
  }
  void completeFinishedSession(uint64_t sessionID, const std::string& marker) override {
    calls.push_back("complete finished " + std::to_string(sessionID) + " " + marker);
  }
  void preserveRecording(uint64_t sessionID, const std::string& message) override {
    calls.push_back("preserve " + std::to_string(sessionID) + " " + message);
  }
  void recordStartupPhase(const std::string& phase, const std::string&) override {
    // The second argument is left out, so a test can compare the phases but not the detail given
    // with them.
    calls.push_back("startup " + phase);
  }
  std::optional<platform::AudioFormat> openMicrophone() override {
    calls.push_back("open microphone");
    // A test clears the format to play a microphone that could not be opened.
    return microphone;
  }
  void prepareAudioCapture(uint64_t sessionID, std::function<void(bool)> completion) override {
    calls.push_back("gate " + std::to_string(sessionID));
    // The answer is held back, so capture waits until the test calls the gate with true or false.
    // Gates stay in the order they were asked for, and calling one does not remove it.
    gates.push_back(std::move(completion));
  }
  bool startCapture(const platform::AudioFormat&, const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                    const std::shared_ptr<HybridProviderAudioFanout>&,
                    const std::shared_ptr<AlternateSpeechAudioLevelReporter>& reporter, uint64_t sessionID) override {
    // The suffix appears only when both the streamer and the level reporter were passed. The
    // fan-out is not looked at, and the start succeeds every time.
    calls.push_back("capture " + std::to_string(sessionID) + (streamer && reporter ? " into the streamer" : ""));
    return true;
  }
  // A fixed time that does not follow the virtual clock.
  std::optional<double> recordingStartedAt() const override { return 100.0; }
  void publishAudioLevel(double, uint64_t) override {}
  void publishPartial(const std::string& text) override { calls.push_back("partial " + text); }
  void trace(const std::string&, const std::map<std::string, std::string>&) override {}
  void automaticTurnCompleted(const std::string&, uint64_t, int64_t turnIndex) override {
    // Turns have a list of their own and add nothing to the calls; the text and the session are
    // not kept.
    turns.push_back(turnIndex);
  }
  AudioSpeechMetrics speechMetricsSnapshot() override { return metrics; }
  std::string diagnosticTraceID() const override { return "T1"; }
  HybridOnDeviceLane& onDeviceLane() override { return onDevice; }
  bool appleSpeechAvailable() const override { return false; }
  void startOnDeviceBridge(uint64_t, const platform::AudioFormat&,
                           const std::shared_ptr<HybridProviderAudioFanout>&) override {
    calls.push_back("on-device bridge");
  }
  bool authorityEstablished() const override { return authority; }
  // Changes the answer given just above but leaves no line in the calls, so a test checks the
  // field itself.
  void setAuthorityEstablished(bool established) override { authority = established; }
  // Replaces whatever was held, and passing null lets go of it.
  void adoptFanout(std::shared_ptr<HybridProviderAudioFanout> adopted) override { fanoutHeld = std::move(adopted); }
  std::shared_ptr<HybridProviderAudioFanout> fanout() const override { return fanoutHeld; }
  int operatingSystemMajorVersion() const override { return 26; }
  void endCapture() override { calls.push_back("end capture"); }
  // Each hold gets a new task and releasing it does nothing, so no finish watchdog ever fires from
  // this host.
  DictationTask holdFinishWatchdog() override { return makeDictationTask(); }
  void releaseFinishWatchdog(const DictationTask&) override {}
  void cancelFinishWatchdog() override {}
  void repairStarted() override { calls.push_back("repair started"); }
  void repairWaitEnded() override {}
  void transportDegraded(bool repair) override { calls.push_back(repair ? "degraded repair" : "degraded deferred"); }
  void preparedConnectionReleased() override {}

  HybridOnDeviceLane& onDevice;
  uint64_t session = 1;
  // The host itself moves the phase only to finishing; a test sets any other phase by hand.
  LanePhase currentPhase = LanePhase::starting;
  LaneProvider activeProvider = LaneProvider::alternateSpeech;
  bool captureContinues = false;
  bool authority = false;
  std::optional<platform::AudioFormat> microphone =
      platform::AudioFormat{48000, 1, platform::AudioCommonFormat::float32, false};
  AudioSpeechMetrics metrics;
  std::shared_ptr<HybridProviderAudioFanout> fanoutHeld;
  // Not emptied when the fixture clears the calls, so the gate asked for during the start is still
  // here for the test to answer.
  std::vector<std::function<void(bool)>> gates;
  // The indexes of the automatic turns the lane reported completed.
  std::vector<int64_t> turns;
  LaneCalls calls;
};

// A lane over the fake host on virtual time, its recording begun under the
// default streaming configuration.
class AlternateLaneFixture : public ::testing::Test {
 protected:
  // Both functions drop their completion, so Apple's analyzer neither becomes ready nor fails, and
  // the on-device side stays silent throughout a test.
  static HybridAppleBridge::Analyzer noAnalyzer() {
    HybridAppleBridge::Analyzer analyzer;
    analyzer.prepare = [](uint64_t, AppleSpeechAnalyzerPreparation::Completion) {};
    analyzer.start = [](const platform::AudioFormat&, uint64_t, std::shared_ptr<AppleSpeechAnalyzerPreparation>, bool,
                        AppleSpeechAnalyzerSession::Handlers, AppleSpeechAnalyzerSession::Completion) {};
    return analyzer;
  }
  // A lane whose recording runs under `configuration`, not yet started.
  std::unique_ptr<DictationAlternateLane> makeLane(const AlternateSpeechStreamingConfiguration& configuration = {}) {
    DictationAlternateLane::Settings settings;
    // Only a prewarmed connection is ever used here; a fresh one would wait
    // for the token for ever.
    settings.connections = [](const std::string&) { return std::shared_ptr<AlternateSpeechStreamingConnection>(); };
    settings.accessToken = [](double, DictationControllerConfiguration::AccessTokenCompletion) {};
    // Shared with the fixture, so a test reads the tracker's calls while the lane reports to it.
    settings.networkQualityTracker = tracker;
    // The lane works on the fixture's host, clock and scheduler. It has to go before them, which
    // it does as a local of the test.
    auto made = std::make_unique<DictationAlternateLane>(host, owner, world.clock(), world.scheduler(),
                                                         world.mainThread(), std::move(settings));
    // Set before the recording begins, so that a recovery recording asked for from then on is the
    // one that keeps nothing.
    made->session().setRecoveryRecordingFactory(
        [](int64_t, std::function<void(const std::string&)>) { return std::make_shared<KeptRecording>(); });
    made->beginRecording(configuration);
    return made;
  }
  // A lane whose recording started over a prewarmed connection.
  std::unique_ptr<DictationAlternateLane> started() {
    auto made = makeLane();
    DictationPreparedConnection prepared;
    prepared.id = "p1";
    // The fixture's own connection, so what the lane sends and the receives it asks for can be
    // inspected and answered through that member.
    prepared.connection = connection;
    prepared.source = "prewarmed_connection";
    // Has to come before the start: without a prepared connection the lane would be left waiting
    // for a token.
    made->session().setPreparedConnection(prepared);
    made->start(host.session);
    drain();
    // Drops the lines of the start itself. The tracker's calls and the connection's sent data are
    // kept, so those may still hold entries from the start.
    host.calls.clear();
    return made;
  }
  void drain() { world.drain(); }
  // Moves a mark and erases nothing. With 5 lines logged so far, the search below begins at index
  // 5, the sixth line.
  void forgetLines() { seen = diagnostics.messages().size(); }
  // The lines since the last `forgetLines` that start with `prefix`.
  LaneCalls linesStartingWith(const std::string& prefix) {
    const auto all = diagnostics.messages();
    LaneCalls lines;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) lines.push_back(all[i]);
    return lines;
  }

  // Members are built from here downwards and destroyed in reverse, and the order matters: the
  // on-device lane needs its host, the owner and the world, and the fake host needs the on-device
  // lane. The diagnostics come first, so they capture what the others log while being built and
  // torn down.
  CapturedDiagnostics diagnostics;
  std::size_t seen = 0;
  TestWorld world;
  // Only a shared object to pass as owner to both lanes; the number in it is not read here.
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  QuietOnDeviceHost onDeviceHost;
  HybridOnDeviceLane onDevice{onDeviceHost, owner, world.clock(), world.mainThread(), noAnalyzer(),
                              nullptr};
  FakeLaneHost host{onDevice};
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>(world);
  std::shared_ptr<FakeAlternateConnection> connection = std::make_shared<FakeAlternateConnection>();
};

}  // namespace rz::test
