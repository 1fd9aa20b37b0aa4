// The automatic batch attempts on their own, over a scripted session: the
// order in which the session hears of a series, and what becomes of an
// attempt whose session moved on before its first step ran.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/DictationBatchRecovery.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "services/BetaServiceError.h"
#include "support/test_world.h"

namespace rz {
namespace {

// Runs the series of automatic attempts against a session that writes each thing it is told into
// one list, so whole sequences can be compared. startNext stops the transport, enters the
// recovering state and announces the attempt before it returns; the remaining steps run when the
// test drains the main loop. A failed attempt leads to the next by itself until three are used up,
// and then the saved recording is offered. Tests that change the session between startNext and the
// drain reach the checks made before the first step.
constexpr const char* kStillHavingTrouble = "Transcription is still having trouble, but your saved recording is safe.";
constexpr const char* kBetaAccessUnavailable = "The saved recording is ready, but beta access is unavailable.";
constexpr const char* kRecordingUnverifiable = "The saved recording could not be verified for retry.";
constexpr const char* kNoLongerAvailable = "The recovery recording is no longer available.";

// Decrypts on the next main-loop turn, or fails verification.
class Recording final : public RecoverableAudioRecording {
 public:
  // A deleted recording stays reachable but reports no chunks and no bytes, which is how the
  // recovery can tell that it is no longer usable.
  int64_t chunkCount() const override { return deleted ? 0 : 2; }
  int64_t plaintextByteCount() const override { return deleted ? 0 : 640; }
  void deleteRecording() override { deleted = true; }
  void decryptedData(DataCompletion completion) override {
    // The flag is copied now, so the posted task does not touch this object, which may be gone
    // when the task runs.
    const bool fails = corrupt;
    platform::MainLoop::shared().post([completion = std::move(completion), fails] {
      if (fails) {
        // The completion gets either data or an error, with the other one empty. On success the
        // 640 bytes match plaintextByteCount.
        completion(std::nullopt, std::make_exception_ptr(std::runtime_error("authentication tag mismatch")));
      } else {
        completion(std::vector<uint8_t>(640, 1), nullptr);
      }
    });
  }
  bool deleted = false;
  bool corrupt = false;
};

// A session that writes what it hears into one list.
class ScriptedSession final : public DictationBatchRecovery::Host {
 public:
  std::shared_ptr<RecoverableAudioRecording> savedRecording() const override { return recording; }
  bool recovering() const override { return state == "recovering"; }
  void enterRecovering() override { enter("recovering"); }
  void enterRecoveryAvailable() override { enter("recoveryAvailable"); }
  void stopTransportKeepingRecording() override { calls.push_back("stop transport"); }
  void failSession(const std::string& message) override {
    // The state is set directly instead of through enter, so a failed session leaves one entry in
    // the list and no "state idle" line.
    state = "idle";
    calls.push_back("fail '" + message + "'");
  }
  void publishRecoveryAvailable(const std::string& message) override { calls.push_back("offer '" + message + "'"); }
  void attemptStarted(const AutomaticRecoveryAttempt& attempt) override {
    calls.push_back("attempt " + std::to_string(attempt.number));
  }
  void stageChanged(AlternateSpeechBatchTranscriptionStage stage) override {
    calls.push_back("stage " + alternateSpeechBatchTranscriptionStageName(stage));
  }
  void accessToken(double, TokenCompletion completion) override {
    if (grantsToken) {
      completion(std::string("token"), nullptr);
    } else {
      // The completion runs before accessToken returns. This error is the one that ends the series
      // with the beta access text.
      completion(std::nullopt, std::make_exception_ptr(BetaServiceError::unconfigured()));
    }
  }
  void enter(const std::string& next) {
    state = next;
    calls.push_back("state " + next);
  }

  std::shared_ptr<Recording> recording = std::make_shared<Recording>();
  std::string state = "finishing";
  bool grantsToken = true;
  std::vector<std::string> calls;
};

class BatchRecoveryTest : public ::testing::Test {
 public:
  void drain() { world.drain(); }
  // One attempt as the session hears it, up to `stage` (none: up to
  // "preparing").
  std::vector<std::string> attemptCalls(const std::string& stage, int number) {
    std::vector<std::string> calls{"stop transport", "state recovering", "attempt " + std::to_string(number),
                                   "stage preparing"};
    if (!stage.empty()) calls.push_back(stage);
    return calls;
  }

  test::TestWorld world;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  ScriptedSession session;
  // The recovery works on the fixture's session and not on a copy, so it is declared after the
  // session and destroyed before it.
  std::unique_ptr<DictationBatchRecovery> recovery = std::make_unique<DictationBatchRecovery>(session, owner, world.mainThread());
};

TEST_F(BatchRecoveryTest, ASeriesRunsThreeAttemptsThenOffersTheRecordingWithTheLastFailuresText) {
  struct Case {
    const char* name;
    bool grantsToken;
    bool corrupt;
    std::string lastStage;  // what each attempt reaches after "preparing"
    std::string offer;
  };
  // Only the first row gets past "preparing": it has both a token and a recording that decrypts.
  // The other two fail before the upload, and each leaves its own text for the final offer.
  const Case cases[] = {
      {"the batch request fails", true, false, "stage uploading", kStillHavingTrouble},
      {"no access token", false, false, "", kBetaAccessUnavailable},
      {"the recording fails verification", true, true, "", kRecordingUnverifiable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession scripted;
    scripted.grantsToken = c.grantsToken;
    scripted.recording->corrupt = c.corrupt;
    DictationBatchRecovery series(scripted, owner, world.mainThread());
    // One call runs the whole series, since each failure starts the next attempt during the drain.
    // The first row therefore expects three times five calls and three closing ones, 18 in all;
    // the others expect 15.
    series.startNext("transport_failure");
    drain();
    std::vector<std::string> expected;
    for (int number = 1; number <= 3; ++number) {
      const auto calls = attemptCalls(c.lastStage, number);
      expected.insert(expected.end(), calls.begin(), calls.end());
    }
    for (const auto& call : {std::string("stop transport"), std::string("state recoveryAvailable"),
                             "offer '" + c.offer + "'"})
      expected.push_back(call);
    EXPECT_EQ(scripted.calls, expected);
    EXPECT_EQ(series.attemptCount(), 3);
    // Each attempt raises the generation by one; the closing offer does not raise it.
    EXPECT_EQ(series.generation(), 3u);
    EXPECT_FALSE(series.hasTask());
    // The series is over: the next call offers at once.
    scripted.calls.clear();
    // The count stays at three, so this call makes no attempt and needs no drain. With no failure
    // of its own to report, it uses the general text, even in the rows whose series ended with
    // another one.
    series.startNext("transport_failure");
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"stop transport", "state recoveryAvailable",
                                                        "offer '" + std::string(kStillHavingTrouble) + "'"}));
  }
}

TEST_F(BatchRecoveryTest, AnAttemptWhoseSessionMovedOnBeforeItsFirstStepEndsSilentlyOrFailsWithoutItsRecording) {
  struct Case {
    const char* name;
    std::function<void(BatchRecoveryTest&)> meanwhile;
    std::vector<std::string> after;
  };
  // Each row breaks one condition the waiting attempt depends on. Advancing the generation is
  // enough by itself, as the second row shows without cancelling the task. Only the lost recording
  // is told to the session, because there the attempt still belongs to it.
  const Case cases[] = {
      {"the session was cleaned up", [](auto& t) {
         t.recovery->advanceGeneration();
         t.recovery->cancel();
       }, {}},
      {"a new recording started", [](auto& t) { t.recovery->advanceGeneration(); }, {}},
      {"the session left recovering", [](auto& t) { t.session.state = "idle"; }, {}},
      {"the owner is gone", [](auto& t) { t.owner.reset(); }, {}},
      {"the recording went away", [](auto& t) { t.session.recording->deleteRecording(); },
       {"fail '" + std::string(kNoLongerAvailable) + "'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner = std::make_shared<int>(0);
    // Assigned in place, so the previous recovery, which lives until the next line, keeps
    // referring to a valid session. The owner token is renewed as well, because one row resets it.
    session = ScriptedSession();
    recovery = std::make_unique<DictationBatchRecovery>(session, owner, world.mainThread());
    recovery->startNext("empty_transcript");
    EXPECT_TRUE(recovery->hasTask());
    EXPECT_EQ(session.calls, attemptCalls("", 1)) << "up to the first step";
    c.meanwhile(*this);
    // Drops the calls of the start, so the comparison covers only what the drained loop adds.
    session.calls.clear();
    drain();
    EXPECT_EQ(session.calls, c.after);
  }
}

TEST_F(BatchRecoveryTest, AnOfferWithoutAUsableRecordingEndsTheSessionWithItsText) {
  session.recording->deleteRecording();
  // With no chunks there is nothing to offer, so the text goes into a failure instead, without
  // stopping the transport or changing to recoveryAvailable first.
  recovery->presentAvailable("The saved recording could not be verified for retry.");
  EXPECT_EQ(session.calls, std::vector<std::string>{"fail 'The saved recording could not be verified for retry.'"});
  session.calls.clear();
  session.recording = nullptr;
  // Having no recording at all is treated like an empty one: no attempt is started, and the
  // session fails at once with the general text.
  recovery->startNext("manual_1");
  EXPECT_EQ(session.calls, std::vector<std::string>{"fail '" + std::string(kStillHavingTrouble) + "'"});
}

}  // namespace
}  // namespace rz
