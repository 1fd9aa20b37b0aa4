// The supplemental recovery of a speech-stream dictation, built by the
// recovery factory and uploading to the loopback dictation service: audio
// through the capture hooks, the snapshot and its upload, reconciliation
// with user edits, the account session at finish time, the user texts of
// failures, presentation hand-overs and cancellation; and the transcription
// of an interrupted recording.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cancellation_error.h"
#include "platform/main_loop.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "speechstream/connection_test_support.h"
#include "support/dictation_service.h"
#include "support/faulty_file_system.h"
#include "support/temp_home.h"
#include "transport/BackupBatchTranscription.h"
#include "transport/BackupRecoveryFactory.h"
#include "transport/PrimarySpeechBatchRecovery.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationService;
using test::PeerPlainReply;

// The two sessions differ in their last 24 letters, so the authorization header of an upload tells
// which one the recovery used.
const BackupBatchConfiguration kConfiguration{"kv_session_" + std::string(24, 'B')};
const BackupBatchConfiguration kLaterConfiguration{"kv_session_" + std::string(24, 'C')};
// Appears as session=7 in the log lines, which ties a line to the recovery that wrote it.
constexpr uint64_t kSession = 7;

// Text and error may each be absent, so done alone tells that the completion ran.
struct Finished {
  bool done = false;
  std::optional<std::string> text;
  std::exception_ptr error;
};

// Each test builds a recovery through the factory, feeds audio into its capture, asks it to finish
// and runs the main loop until the completion has set done. The uploads the service recorded and
// the diagnostic lines then show what happened on the way. Service, folder and lines belong to one
// test, so tests that loop over cases compare counts from before and after.
class PrimarySpeechBatchRecoveryTest : public test::LoopbackTest {
 protected:
  DictationService service{&authority};
  test::TempDir recordings{"rz-backup-recordings"};
  std::optional<BackupBatchConfiguration> session;  // what the account store holds at finish time

  // Most tests pass the session as initial and leave the member session empty, and the upload uses
  // initial. The callback reads the member when it is called, so a test can sign in after the
  // recovery was built. Any recording id given here ends up in a header of the upload.
  std::shared_ptr<SupplementalDictationRecovering> make(std::optional<BackupBatchConfiguration> initial,
                                                        std::optional<std::string> recordingID = std::nullopt,
                                                        SupplementalRecoveryContext context = {}) {
    // Both ids are overwritten, so a context passed in matters only for its callbacks and stream
    // audio.
    context.sessionID = kSession;
    context.feedbackTraceID = std::move(recordingID);
    return BackupRecoveryFactory::make(context, initial, recordings.path(), [this] { return session; },
                                       BackupBatchEndpoint{service.origin(), std::nullopt}, platform::Runtime::clock(),
                                       platform::MainLoop::shared());
  }

  // Goes through the capture, the same hook the audio path uses, and returns before any upload
  // starts; that takes a finish.
  static void feed(SupplementalDictationRecovering& recovery, const std::string& audio) {
    const auto capture = recovery.capture();
    ASSERT_TRUE(capture);
    // The audio path hands over chunks of 40 ms.
    for (std::size_t at = 0; at < audio.size(); at += 1920) {
      // substr stops at the end of the audio, so the last chunk may be shorter: 4,800 bytes go in
      // as 1,920, 1,920 and 960.
      const auto chunk = std::string_view(audio).substr(at, 1920);
      capture->append({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
    }
  }

  // Returns before the recovery is done; the caller has to run the loop until done is set. The
  // completion shares ownership of the result, so it can still be written when the caller has let
  // go of it.
  std::shared_ptr<Finished> finishRecovery(SupplementalDictationRecovering& recovery) {
    auto finished = std::make_shared<Finished>();
    recovery.finish([finished](std::optional<std::string> text, std::exception_ptr error) {
      finished->text = std::move(text);
      finished->error = error;
      finished->done = true;
    }, platform::MainLoop::shared());
    return finished;
  }

  // Replaces the handler for all uploads from now on, so a test can let one finish fail and the
  // next one succeed on the same service.
  void answer(std::string text) {
    service.setBatchHandler(
        [text = std::move(text)](const auto&, std::size_t) { return DictationService::batchTranscript(text); });
  }

  // Returns the lines of all recoveries in the test so far. A check about one case has to skip the
  // earlier ones or look for text that only this case writes.
  std::vector<std::string> lines() { return diagnostics.messages("[DictationBackupRecovery]"); }
  bool logged(const std::string& fragment) {
    for (const auto& line : lines())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }
};

// The pattern repeats every 251 bytes, which does not divide the chunk size of 1,920. The second
// chunk therefore starts with 163 rather than 0, and a lost or swapped chunk changes the
// comparison.
std::string audioOf(std::size_t bytes) {
  std::string audio(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) audio[i] = static_cast<char>(i % 251);
  return audio;
}

// Reduces an error to the short word that also appears after failure= in the log, such as
// invalid_audio or http_500.
std::string category(const std::exception_ptr& error) { return BackupBatchTranscription::failureCategory(error); }

// Follows one recovery from capture to delivery and pins the order of its log lines, which other
// tests check only in part.
TEST_F(PrimarySpeechBatchRecoveryTest, TheWholeRecordingIsUploadedOnceAndItsTranscriptDelivered) {
  answer(" Hello world. ");
  auto recovery = make(kConfiguration, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_TRUE(logged("session=7 phase=capture_attached configured=true encrypted=true"));
  const std::string audio = audioOf(48000);
  feed(*recovery, audio);
  ASSERT_TRUE(recovery->capture()->isAvailable());
  // Shows the warning, which is the second of the phases compared below.
  recovery->takeOwnership();
  recovery->stopMonitoring();
  auto finished = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return finished->done; }, 10s));
  ASSERT_FALSE(finished->error) << category(finished->error);
  // The blanks around the transcript are gone, and the remaining 12 characters are the number the
  // last log line reports.
  EXPECT_EQ(finished->text, "Hello world.");
  EXPECT_EQ(recovery->completionSource(), "backup_batch_recovery");

  const auto uploads = service.batchUploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The 25 chunks of 1,920 bytes arrive joined in order, with nothing added or missing.
  EXPECT_EQ(uploads[0].body, audio);
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer " + kConfiguration.sessionToken);
  EXPECT_EQ(uploads[0].header("x-rirerezudu-dictation-id"), "7d444840-9dc0-11d1-b245-5ffdce74fad2");

  std::vector<std::string> phases;
  // Cuts off everything before the phase, so the comparison does not depend on the session prefix.
  for (const auto& line : lines()) phases.push_back(line.substr(line.find("phase=")));
  const std::vector<std::string> expected = {"phase=capture_attached configured=true encrypted=true",
                                             "phase=warning_shown ",
                                             "phase=final_candidate_ready pendingRequestCancelled=false"};
  // An assertion rather than an expectation, because the lines below index up to phases[6].
  ASSERT_EQ(phases.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3), expected);
  // The elapsed time differs from run to run, so these lines are compared only up to it.
  EXPECT_TRUE(phases[3].starts_with("phase=snapshot_started elapsedMs="));
  EXPECT_TRUE(phases[4].starts_with("phase=snapshot_ready elapsedMs="));
  EXPECT_TRUE(phases[5].starts_with("phase=provider_returned elapsedMs="));
  EXPECT_EQ(phases[6], "phase=final_response_accepted characters=12");
  // The upload's lines carry the recovery's context.
  const auto transport = diagnostics.messages("[BackupTransport]");
  ASSERT_FALSE(transport.empty());
  EXPECT_NE(transport[0].find(" session=7 kind=final phase=started"), std::string::npos) << transport[0];
}

// Edits of the live draft and what the final transcription makes of them.
TEST_F(PrimarySpeechBatchRecoveryTest, EditsAreMergedOnlyWhenTheRecordingConfirmsThem) {
  struct Case {
    std::string name;
    // Decides which rule applies. An edit made before any audio simply goes in front of the
    // transcript; one made later needs proof of what it replaced.
    bool audioBeforeEdit;
    // What the live draft said just before the edit, announced through prepareUserEdit.
    std::optional<std::string> announcedSource;
    std::string draft;
    std::string transcript;
    // Empty when the recovery must refuse to deliver anything.
    std::optional<std::string> delivered;
    std::string phase;  // the recovery line that shows the decision
    std::size_t uploads;
  };
  // In the confirmed case the transcript begins with the announced "Hello world", so that part is
  // replaced by the edited "Hello there" and " and then some" is kept. "Goodbye world and more"
  // does not begin that way, and the edit cannot be placed. Without an announced source the
  // recovery gives up before uploading, hence 0 uploads.
  const std::vector<Case> cases = {
      {"fenced before audio", false, std::nullopt, "Dear team,", "thanks for the notes", "Dear team, thanks for the notes",
       "phase=user_edit_fenced bytes=0", 1},
      {"checkpoint confirmed", true, "Hello world", "Hello there", "Hello world and then some",
       "Hello there and then some", "phase=edit_checkpoint_confirmed", 1},
      {"checkpoint unconfirmed", true, "Hello world", "Hello there", "Goodbye world and more", std::nullopt,
       "phase=edit_checkpoint_unconfirmed", 1},
      {"no announced source", true, std::nullopt, "Hello there", "Hello world", std::nullopt,
       "phase=user_edit_missing_boundary", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all cases, so each one counts only the uploads it adds.
    const std::size_t before = service.batchUploads().size();
    answer(c.transcript);
    auto recovery = make(kConfiguration);
    if (c.audioBeforeEdit) feed(*recovery, audioOf(9600));
    // The announcement has to come before the edit itself. The blanks around it must not matter:
    // the transcript contains the source without them.
    if (c.announcedSource) recovery->prepareUserEdit(" " + *c.announcedSource + "\n");
    const auto fenced = recovery->userEditedDraft(c.draft);
    // The returned value is the byte position from which the recording continues the draft. It is
    // 0 when nothing was recorded yet, and absent when the edit depends on a checkpoint.
    EXPECT_EQ(fenced, c.audioBeforeEdit ? std::nullopt : std::optional<int64_t>(0));
    if (!c.audioBeforeEdit) feed(*recovery, audioOf(9600));
    auto finished = finishRecovery(*recovery);
    ASSERT_TRUE(loop().runUntil([&] { return finished->done; }, 10s));
    EXPECT_TRUE(logged(c.phase));
    EXPECT_EQ(service.batchUploads().size(), before + c.uploads);
    if (c.delivered) {
      ASSERT_FALSE(finished->error) << category(finished->error);
      EXPECT_EQ(finished->text, c.delivered);
    } else {
      // An edit that cannot be placed is reported as an unusable answer, even in the case where no
      // upload took place.
      EXPECT_EQ(category(finished->error), "invalid_response");
      EXPECT_EQ(recovery->failureMessage(finished->error),
                "Recovery could not verify the full recording. Retry or Discard.");
    }
    // Ends this case's recovery and its recording before the next case starts one in the same
    // folder.
    recovery->cancel();
  }
}

TEST_F(PrimarySpeechBatchRecoveryTest, ASessionThatArrivesBeforeFinishIsUsedAndItsAbsenceKeepsTheRecording) {
  answer("later words");
  auto recovery = make(std::nullopt);
  EXPECT_TRUE(logged("phase=capture_attached configured=false encrypted=true"));
  feed(*recovery, audioOf(4800));

  auto first = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return first->done; }, 10s));
  // Finishing without a session is an ordinary failure that reaches the completion, and it is
  // found out before anything is sent.
  EXPECT_EQ(category(first->error), "not_configured");
  EXPECT_EQ(recovery->failureMessage(first->error), "Sign in to Rirerezudu, then Retry. Your recording is retained.");
  EXPECT_TRUE(service.batchUploads().empty());
  // The capture has to survive this failure, since the second finish below uploads the same audio.
  EXPECT_TRUE(recovery->capture()->isAvailable());

  // Set after the recovery was built, so only a lookup at finish time can find it.
  session = kLaterConfiguration;
  auto second = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return second->done; }, 10s));
  ASSERT_FALSE(second->error) << category(second->error);
  EXPECT_EQ(second->text, "later words");
  ASSERT_EQ(service.batchUploads().size(), 1u);
  EXPECT_EQ(service.batchUploads()[0].header("authorization"), "Bearer " + kLaterConfiguration.sessionToken);
  EXPECT_EQ(service.batchUploads()[0].body.size(), 4800u);
}

TEST_F(PrimarySpeechBatchRecoveryTest, FailuresGetTheirUserTextsAndARetryCanStillSucceed) {
  // The status decides the sentence: 401 and 403 ask the user to sign in again, the others get the
  // general one. The 302 is reported as http_302 and not followed.
  struct Case {
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {401, "Sign in to Rirerezudu again, then Retry. Your recording is retained."},
      {403, "Sign in to Rirerezudu again, then Retry. Your recording is retained."},
      {500, "Recovery could not verify the full recording. Retry or Discard."},
      {302, "Recovery could not verify the full recording. Retry or Discard."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Marks where this case's lines begin, so the candidates of earlier cases are not counted
    // below.
    const std::size_t earlier = lines().size();
    service.setBatchHandler([status = c.status](const auto&, std::size_t) {
      PeerPlainReply reply;
      reply.status = status;
      return reply;
    });
    auto recovery = make(kConfiguration);
    feed(*recovery, audioOf(4800));
    auto failed = finishRecovery(*recovery);
    ASSERT_TRUE(loop().runUntil([&] { return failed->done; }, 10s));
    EXPECT_EQ(category(failed->error), "http_" + std::to_string(c.status));
    EXPECT_EQ(recovery->failureMessage(failed->error), c.text);
    EXPECT_TRUE(logged("phase=provider_work_ended failure=http_" + std::to_string(c.status) + " elapsedMs="));
    // The recording is still there: Retry transcribes it. The failed
    // transcription is over, so Retry has none to cancel.
    answer("second time");
    auto retried = finishRecovery(*recovery);
    ASSERT_TRUE(loop().runUntil([&] { return retried->done; }, 10s));
    EXPECT_EQ(retried->text, "second time");
    // The retry sends the full 4,800 bytes again, not a remainder.
    EXPECT_EQ(service.batchUploads().back().body.size(), 4800u);
    const auto all = lines();
    std::size_t candidates = 0;
    for (auto line = all.begin() + static_cast<std::ptrdiff_t>(earlier); line != all.end(); ++line) {
      if (line->find("phase=final_candidate_ready") == std::string::npos) continue;
      ++candidates;
      EXPECT_TRUE(line->ends_with("pendingRequestCancelled=false")) << *line;
    }
    // One for the failed finish and one for the retry.
    EXPECT_EQ(candidates, 2u);
  }
}

TEST_F(PrimarySpeechBatchRecoveryTest, ASecondFinishCancelsTheTranscriptionStillRunning) {
  // Atomic because the handler is called from the service and not from the test's own code.
  std::atomic<int> calls{0};
  service.setBatchHandler([&calls](const auto&, std::size_t) {
    PeerPlainReply reply = DictationService::batchTranscript("the answer");
    // The increment returns the old value, so only the first upload is held back for 20 s and the
    // second is answered at once.
    if (calls++ == 0) reply.delay = 20s;
    return reply;
  });
  auto recovery = make(kConfiguration);
  feed(*recovery, audioOf(4800));
  auto first = finishRecovery(*recovery);
  // Waits until the service has the first upload. Otherwise the second finish might come before
  // there is a running request to cancel.
  ASSERT_TRUE(loop().runUntil([&] { return !service.batchUploads().empty(); }, 10s));
  auto second = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return first->done && second->done; }, 10s));
  // The replaced finish still gets its completion, as a cancellation, so no caller is left
  // waiting.
  EXPECT_TRUE(platform::isCancellationError(first->error));
  EXPECT_EQ(second->text, "the answer");
  EXPECT_TRUE(logged("phase=final_candidate_ready pendingRequestCancelled=true"));
  // The handler refers to the local counter, while the service is a member of the fixture and
  // outlives this body. The server is stopped while the counter still exists.
  service.server().stop();
}

// Whatever else went wrong on the way (an answer the recovery cannot use, a
// service that cannot be reached), the user reads the one sentence for every
// other failure, and the recording stays for Retry.
TEST_F(PrimarySpeechBatchRecoveryTest, AnyOtherFailureSaysTheRecordingWasNotVerifiedAndKeepsIt) {
  struct Case {
    const char* name;
    std::optional<PeerPlainReply> reply;  // none: nothing listens where the service was
    std::string category;
  };
  // A successful status with a body of the wrong form, so the failure has to come from reading the
  // reply.
  PeerPlainReply notJSON;
  notJSON.status = 200;
  notJSON.body = "<html>busy</html>";
  // The second case is one byte past the limit for texts. Too long, wrongly formed and refused
  // edits all share the category invalid_response; only the unreachable service has one of its
  // own.
  const std::vector<Case> cases = {
      {"a 1 MB transcript", DictationService::batchTranscript(std::string(1 << 20, 'w')), "invalid_response"},
      {"a transcript past the text limit",
       DictationService::batchTranscript(std::string(BackupBatchTranscription::kMaximumTextBytes + 1, 'w')),
       "invalid_response"},
      {"a body that is not the reply", notJSON, "invalid_response"},
      {"a service that cannot be reached", std::nullopt, "url_-1004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string origin = service.origin();
    if (c.reply) {
      service.setBatchHandler([reply = *c.reply](const auto&, std::size_t) { return reply; });
    } else {
      // A port where a service listened a moment ago and nothing listens now.
      DictationService gone(&authority);
      // The origin is copied while the service is alive. The service is destroyed at the end of
      // this block, before the recovery connects.
      origin = gone.origin();
    }
    SupplementalRecoveryContext context;
    context.sessionID = kSession;
    // Calls the factory directly because make() would point the recovery at the fixture's service
    // in every case.
    auto recovery = BackupRecoveryFactory::make(context, kConfiguration, recordings.path(), [this] { return session; },
                                                BackupBatchEndpoint{origin, std::nullopt}, platform::Runtime::clock(),
                                                platform::MainLoop::shared());
    feed(*recovery, audioOf(4800));
    auto failed = finishRecovery(*recovery);
    ASSERT_TRUE(loop().runUntil([&] { return failed->done; }, 10s));
    EXPECT_EQ(category(failed->error), c.category);
    EXPECT_EQ(recovery->failureMessage(failed->error),
              "Recovery could not verify the full recording. Retry or Discard.");
    EXPECT_TRUE(recovery->capture()->isAvailable()) << "Retry transcribes it once the service answers";
    recovery->cancel();
  }
}

TEST_F(PrimarySpeechBatchRecoveryTest, AnEmptyOrDiscardedRecordingFailsWithoutAnUpload) {
  answer("never");
  auto empty = make(kConfiguration);
  auto none = finishRecovery(*empty);
  ASSERT_TRUE(loop().runUntil([&] { return none->done; }, 10s));
  // Nothing was fed, so the finish runs into the empty recording and fails there.
  EXPECT_EQ(category(none->error), "invalid_audio");
  EXPECT_TRUE(logged("kind=final phase=provider_work_ended failure=invalid_audio elapsedMs="));

  auto discarded = make(kConfiguration);
  feed(*discarded, audioOf(4800));
  discarded->capture()->discard();
  EXPECT_FALSE(discarded->capture()->isAvailable());
  auto gone = finishRecovery(*discarded);
  ASSERT_TRUE(loop().runUntil([&] { return gone->done; }, 10s));
  // A discarded recording is told apart from an empty one: there is nothing left to read, which is
  // not a fault of the audio.
  EXPECT_EQ(category(gone->error), "other");
  EXPECT_TRUE(service.batchUploads().empty());

  // Longer than one upload may carry: the upload refuses it before any
  // request, with the table's words; it stays whole for Retry and Discard,
  // and a second finish is refused the same way.
  auto tooLong = make(kConfiguration);
  // One 40 ms chunk more than an upload may carry.
  const std::size_t longBytes = BackupBatchTranscription::kMaximumAudioBytes + 1920;
  feed(*tooLong, audioOf(longBytes));
  // The second round shows that the refusal used nothing up: the recording is as available and as
  // long as before.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::size_t earlier = lines().size();
    auto refused = finishRecovery(*tooLong);
    ASSERT_TRUE(loop().runUntil([&] { return refused->done; }, 30s));
    EXPECT_EQ(category(refused->error), "invalid_audio");
    EXPECT_EQ(tooLong->failureMessage(refused->error),
              "Recovery could not verify the full recording. Retry or Discard.");
    EXPECT_TRUE(tooLong->capture()->isAvailable());
    const auto all = lines();
    std::vector<std::string> phases;
    for (auto line = all.begin() + static_cast<std::ptrdiff_t>(earlier); line != all.end(); ++line) {
      phases.push_back(line->substr(line->find("phase=")));
    }
    // Four lines and no provider_returned: the snapshot is still taken in full, and its length is
    // refused after that.
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_EQ(phases[0], "phase=final_candidate_ready pendingRequestCancelled=false");
    EXPECT_TRUE(phases[1].starts_with("phase=snapshot_started elapsedMs="));
    EXPECT_TRUE(phases[2].starts_with("phase=snapshot_ready elapsedMs="));
    EXPECT_TRUE(phases[3].starts_with("phase=provider_work_ended failure=invalid_audio elapsedMs="));
  }
  EXPECT_TRUE(service.batchUploads().empty());
}

// Cancelling differs from failing in what remains: a failed upload keeps the recording for Retry,
// a cancelled recovery gives it up.
TEST_F(PrimarySpeechBatchRecoveryTest, CancellingDuringTheUploadEndsItAsCancelledAndDropsTheRecording) {
  service.setBatchHandler([](const auto&, std::size_t) {
    PeerPlainReply late = DictationService::batchTranscript("too late");
    late.delay = 20s;
    return late;
  });
  auto recovery = make(kConfiguration);
  feed(*recovery, audioOf(4800));
  recovery->takeOwnership();
  auto finished = finishRecovery(*recovery);
  // The cancel is meant to meet a request under way, so the test first waits for the service to
  // have it.
  ASSERT_TRUE(loop().runUntil([&] { return !service.batchUploads().empty(); }, 10s));
  recovery->cancel();
  ASSERT_TRUE(loop().runUntil([&] { return finished->done; }, 10s));
  EXPECT_TRUE(platform::isCancellationError(finished->error));
  EXPECT_FALSE(recovery->capture()->isAvailable());
  // The recovery had shown its warning when it took ownership, and cancelling has to take that
  // down as well.
  EXPECT_TRUE(logged("phase=warning_hidden"));
  // A later finish is refused at once.
  auto later = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return later->done; }, 10s));
  EXPECT_TRUE(platform::isCancellationError(later->error));
  // The refused finish sent nothing; the one upload is the one that was cancelled.
  EXPECT_EQ(service.batchUploads().size(), 1u);
  // The reply held back for 20 s may still be outstanding at this point.
  service.server().stop();
}

TEST_F(PrimarySpeechBatchRecoveryTest, ThePresentationPassesBackOnlyOnANonBlankTurnBeforeFinishing) {
  auto recovery = make(kConfiguration);
  EXPECT_FALSE(recovery->primaryTurnCompleted("hello", 0));  // it does not own it yet
  recovery->takeOwnership();
  // Taking ownership twice counts once, which is why the lines below hold a single warning_shown
  // before the hand-back.
  recovery->takeOwnership();
  EXPECT_TRUE(recovery->ownsPresentation());
  // A turn of blanks only is no sign that the live transcription works again, so the recovery
  // keeps the presentation.
  EXPECT_FALSE(recovery->primaryTurnCompleted("  \n", 0));
  EXPECT_TRUE(recovery->primaryTurnCompleted("hello", 0));
  EXPECT_FALSE(recovery->ownsPresentation());
  recovery->takeOwnership();
  // After this the recovery is on its way to finishing, and even a turn with text no longer hands
  // the presentation back.
  recovery->stopMonitoring();
  EXPECT_FALSE(recovery->primaryTurnCompleted("hello again", 0));
  EXPECT_TRUE(recovery->ownsPresentation());
  std::vector<std::string> phases;
  for (const auto& line : lines()) phases.push_back(line.substr(line.find("phase=")));
  // Giving the presentation back writes two lines, the hidden warning first and then the reason.
  // The refused turns leave no line.
  EXPECT_EQ(phases, (std::vector<std::string>{"phase=capture_attached configured=true encrypted=true",
                                              "phase=warning_shown ", "phase=warning_hidden ",
                                              "phase=primary_resumed reason=turn_completed", "phase=warning_shown "}));
  recovery->cancel();
}

// The recording lives in one encrypted file while the dictation goes on,
// survives a failed upload for Retry, and goes with the recovery.
TEST_F(PrimarySpeechBatchRecoveryTest, TheRecordingIsAnEncryptedFileFromCaptureUntilTheRecoveryEnds) {
  auto files = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(recordings.path())) found.push_back(entry.path());
    return found;
  };
  auto contents = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  service.setBatchHandler([](const auto&, std::size_t) {
    PeerPlainReply reply;
    reply.status = 503;
    return reply;
  });
  auto recovery = make(kConfiguration);
  // The file exists as soon as the recovery is built, before the first audio arrives.
  ASSERT_EQ(files().size(), 1u);
  const auto file = files()[0];
  EXPECT_EQ(file.extension(), ".vtrec");
  // Readable text stands in for audio, so that any part written without encryption could be found
  // by a plain search.
  const std::string marker = "AUDIBLE-PLAINTEXT-MARKER-";
  // 384 repeats of the 25-character marker give exactly 9,600 bytes, or five chunks. Each chunk
  // holds many whole markers, so cutting the audio into chunks does not hide them from the search.
  std::string audio;
  while (audio.size() < 9600) audio += marker;
  feed(*recovery, audio);

  auto failed = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return failed->done; }, 10s));
  EXPECT_EQ(category(failed->error), "http_503");
  // Every chunk reached the file, sealed.
  const std::string stored = contents(file);
  // Sealing adds to the size, so a file no longer than the audio would be missing some of it.
  EXPECT_GT(stored.size(), audio.size());
  EXPECT_EQ(stored.find(marker), std::string::npos);
  // The failed upload neither removed the file nor started another.
  EXPECT_EQ(files(), std::vector<std::filesystem::path>{file});

  answer("kept for retry");
  auto retried = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return retried->done; }, 10s));
  EXPECT_EQ(retried->text, "kept for retry");
  EXPECT_EQ(service.batchUploads().back().body, audio);

  recovery->cancel();
  // The folder may empty a little after cancel() has returned, so the test runs the loop instead
  // of looking once.
  ASSERT_TRUE(loop().runUntil([&] { return files().empty(); }, 5s));
}

// A recovery folder that cannot take the file costs the dictation nothing
// but the recording's survival of the process: the audio is kept in memory,
// uploaded whole and delivered, and nothing is written anywhere.
TEST_F(PrimarySpeechBatchRecoveryTest, AFolderThatCannotHoldTheRecordingKeepsItInMemoryAndStillRecovers) {
  // A regular file takes the place of the parent folder, so creating "recovery" below it has to
  // fail.
  const auto blocked = recordings.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  SupplementalRecoveryContext context;
  context.sessionID = kSession;
  // Hands the transcript back unchanged, which accepts it without putting any committed text in
  // front.
  context.preservePrefix = [](const std::string& transcript) { return std::optional<std::string>(transcript); };
  auto recovery = BackupRecoveryFactory::make(context, kConfiguration, blocked / "recovery", [this] { return session; },
                                              BackupBatchEndpoint{service.origin(), std::nullopt},
                                              platform::Runtime::clock(), platform::MainLoop::shared());
  ASSERT_TRUE(recovery);
  EXPECT_TRUE(logged("session=7 phase=capture_unavailable reason=couldNotCreateDirectory fallback=memory"));
  EXPECT_TRUE(logged("session=7 phase=capture_attached configured=true encrypted=false"));
  const auto capture = recovery->capture();
  // Callers see the same capture as with a file; only encrypted=false in the log line tells the
  // difference.
  ASSERT_TRUE(capture && capture->isAvailable());

  const std::string audio = audioOf(48000);
  feed(*recovery, audio);
  answer("kept in memory");
  recovery->takeOwnership();
  recovery->stopMonitoring();
  auto finished = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return finished->done; }, 10s));
  ASSERT_FALSE(finished->error) << category(finished->error);
  EXPECT_EQ(finished->text, "kept in memory");
  ASSERT_EQ(service.batchUploads().size(), 1u);
  EXPECT_EQ(service.batchUploads().front().body, audio);
  // The recovery wrote no file beside the blocker, which is the single entry left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(recordings.path()), {}), 1) << "only the blocker";

  // A capture the audio path discards (the input failed) is no longer
  // there to recover from, as with the file.
  capture->discard();
  EXPECT_FALSE(capture->isAvailable());
}

// The disk fills while the user speaks: the writer keeps no part of a
// recording that failed, so the recording carries on from memory, what the
// file had taken read back from the stream's own copy. The upload is the
// whole recording, byte for byte, as long as the stream still keeps its
// part; a stream that threw its audio away (or none to read back) leaves
// nothing to recover from, and nothing is uploaded.
TEST_F(PrimarySpeechBatchRecoveryTest, AFolderThatFillsDuringTheRecordingCarriesOnFromTheStreamAndMemory) {
  // What the stream's journal can give back for the part the failed file had taken: all of it,
  // nothing because it was discarded, or nothing because the recovery was given no journal.
  enum class Stream { keepsAll, discarded, none };
  struct Case {
    const char* name;
    Stream stream;
    // Fed before the disk fills, and after.
    std::size_t before, after;
    bool recovers;
  };
  // In the second case only one chunk of 1,920 bytes follows the full disk. In the last two the
  // memory would hold the later 96,000 bytes, but without the first 48,000 the recording is not
  // whole, so it is not used.
  const Case cases[] = {
      {"stream keeps it all", Stream::keepsAll, 48000, 96000, true},
      // The failure met only by the snapshot, which flushes the writer.
      {"failure met at the snapshot", Stream::keepsAll, 48000, 1920, true},
      {"stream discarded its audio", Stream::discarded, 48000, 96000, false},
      {"no stream audio", Stream::none, 48000, 96000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto storageLines = [&] {
      return diagnostics.messages("[DictationBackupRecovery] phase=storage_unavailable").size();
    };
    const auto fallbackLines = [&] {
      return diagnostics.messages("[DictationBackupRecovery] session=7 phase=memory_fallback").size();
    };
    // Lines and uploads add up over the cases, so each case compares with the numbers it started
    // from.
    const std::size_t storageBefore = storageLines(), fallbackBefore = fallbackLines();
    const std::size_t uploadsBefore = service.batchUploads().size();
    // They outlive the test: the writer's queue may still close its file
    // once the recovery is gone.
    static test::FileFaults faults;
    static test::FaultyFileSystem faulty(faults);
    // The faults are static and the previous case left them with no space, so they are reset
    // before the new recovery creates its file.
    faults.clear();
    auto journal = std::make_shared<SpeechStreamRecoveryJournal>(SpeechStreamRecoveryJournal::kRecordingByteLimit,
                                                                 platform::Runtime::clock());
    SupplementalRecoveryContext context;
    context.sessionID = kSession;
    context.preservePrefix = [](const std::string& transcript) { return std::optional<std::string>(transcript); };
    if (c.stream != Stream::none) context.streamAudio = journal;
    // Built directly because make() has no parameter for the file system whose writes can be made
    // to fail.
    auto recovery = BackupRecoveryFactory::make(context, kConfiguration, recordings.path(), [this] { return session; },
                                                BackupBatchEndpoint{service.origin(), std::nullopt},
                                                platform::Runtime::clock(), platform::MainLoop::shared(), faulty);
    const auto capture = recovery->capture();
    // The audio path hands the stream and the recovery the same audio.
    const auto both = [&](const std::string& audio) {
      // Both sides must receive identical bytes: the journal later supplies the beginning of the
      // recording and memory the rest, and the two have to meet without a gap or an overlap.
      feed(*recovery, audio);
      ASSERT_TRUE(journal->append(std::vector<uint8_t>(audio.begin(), audio.end())));
    };
    // One continuous pattern across both parts, so a wrong seam at byte 48,000 would show when the
    // upload is compared.
    const std::string audio = audioOf(c.before + c.after);
    both(audio.substr(0, c.before));
    // From here on there is no room for the writer, while the recovery itself goes on accepting
    // audio.
    faults.limitSpace(0);
    both(audio.substr(c.before));
    // Thrown away after the failure but before the finish, so the recovery can no longer read the
    // first part back.
    if (c.stream == Stream::discarded) journal->discard();
    answer("carried on");
    recovery->takeOwnership();
    recovery->stopMonitoring();
    auto finished = finishRecovery(*recovery);
    ASSERT_TRUE(loop().runUntil([&] { return finished->done; }, 10s));
    const auto uploads = service.batchUploads();
    if (c.recovers) {
      ASSERT_FALSE(finished->error) << category(finished->error);
      EXPECT_EQ(finished->text, "carried on");
      ASSERT_EQ(uploads.size(), uploadsBefore + 1);
      // All 144,000 bytes in the first case and 49,920 in the second.
      EXPECT_EQ(uploads.back().body, audio);
      EXPECT_TRUE(capture->isAvailable());
    } else {
      EXPECT_TRUE(finished->error);
      EXPECT_EQ(uploads.size(), uploadsBefore);
      // An incomplete recording counts as unavailable, so no Retry is offered on part of the
      // dictation.
      EXPECT_FALSE(capture->isAvailable());
    }
    // Told once each: the file failed, and the recording went on from memory.
    ASSERT_TRUE(loop().runUntil([&] { return fallbackLines() > fallbackBefore; }, 5s));
    EXPECT_EQ(storageLines(), storageBefore + 1);
    // Written once even where many chunks failed to reach the file, and also where nothing could
    // be recovered.
    EXPECT_EQ(fallbackLines(), fallbackBefore + 1);
    // Beside the line, what the event history keeps of it.
    const auto told = diagnostics.events("[DictationBackupRecovery] session=7 phase=memory_fallback").back();
    EXPECT_EQ(told.metadata.at("reason"), "storage_unavailable");
    EXPECT_EQ(told.metadata.at("outcome"), "retained");
    EXPECT_TRUE(std::filesystem::is_empty(recordings.path())) << "a failed recording leaves no file";
    recovery->cancel();
  }
}

// What the controller hears: the warning shown and hidden with each
// hand-over, each takeover, and its say over a transcript no edit merged.
TEST_F(PrimarySpeechBatchRecoveryTest, TheControllerHearsOfTheWarningTheTakeoverAndKeepsItsCommittedText) {
  // Records the callbacks in the order they come. It is declared before the recoveries whose
  // callbacks refer to it, so it outlives them.
  std::vector<std::string> heard;
  SupplementalRecoveryContext context;
  context.onWarning = [&](bool shown) { heard.push_back(shown ? "warning shown" : "warning hidden"); };
  context.onTakeover = [&] { heard.push_back("takeover"); };
  // Stands for what the controller has already committed. The test empties it later to make the
  // controller refuse a transcript.
  std::optional<std::string> committed = "Dear team,";
  context.preservePrefix = [&](const std::string& transcript) -> std::optional<std::string> {
    heard.push_back("preserve '" + transcript + "'");
    if (!committed) return std::nullopt;
    return *committed + " " + transcript;
  };
  // This callback and the next are recorded as well, but neither appears in the lists expected
  // below: nothing in this test may lead to them.
  context.onTranscript = [&](const std::string&) { heard.push_back("transcript"); };
  context.deferAutomaticRecovery = [&] {
    heard.push_back("defer");
    return true;
  };

  auto recovery = make(kConfiguration, std::nullopt, context);
  recovery->takeOwnership();
  recovery->takeOwnership();
  EXPECT_TRUE(recovery->primaryTurnCompleted("hello", 0));
  recovery->takeOwnership();
  // The repeated takeOwnership is silent. Taking the presentation shows the warning before it
  // reports the takeover, and the hand-back only hides the warning.
  EXPECT_EQ(heard, (std::vector<std::string>{"warning shown", "takeover", "warning hidden", "warning shown",
                                             "takeover"}));

  answer("thanks for the notes");
  feed(*recovery, audioOf(4800));
  heard.clear();
  auto kept = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return kept->done; }, 10s));
  EXPECT_EQ(kept->text, "Dear team, thanks for the notes");
  // The controller is asked once, with the transcript as it came from the service, and its answer
  // is what gets delivered.
  EXPECT_EQ(heard, std::vector<std::string>{"preserve 'thanks for the notes'"});

  // A transcript the controller cannot reconcile is not delivered.
  committed.reset();
  // Finishes the same recording again; with nothing committed the controller now returns no text
  // for it.
  auto refused = finishRecovery(*recovery);
  ASSERT_TRUE(loop().runUntil([&] { return refused->done; }, 10s));
  EXPECT_EQ(category(refused->error), "invalid_response");
  // Adds 1 for each matching line. Only the first finish may have been accepted.
  std::size_t accepted = 0;
  for (const auto& line : lines()) accepted += line.find("phase=final_response_accepted") != std::string::npos;
  EXPECT_EQ(accepted, 1u);

  heard.clear();
  recovery->cancel();
  // Checked without running the loop, so cancel() has to hide the warning before it returns.
  EXPECT_EQ(heard, std::vector<std::string>{"warning hidden"});

  // A draft the user edited is merged by the recovery itself.
  heard.clear();
  // If the recovery did consult the controller about the edited draft, this word would turn up in
  // the delivered text.
  committed = "unused";
  auto edited = make(kConfiguration, std::nullopt, context);
  EXPECT_EQ(edited->userEditedDraft("Dear all,"), 0);
  feed(*edited, audioOf(4800));
  auto merged = finishRecovery(*edited);
  ASSERT_TRUE(loop().runUntil([&] { return merged->done; }, 10s));
  EXPECT_EQ(merged->text, "Dear all, thanks for the notes");
  // Ownership was never taken here, so there was no warning to report either.
  EXPECT_TRUE(heard.empty());
  edited->cancel();
}

TEST_F(PrimarySpeechBatchRecoveryTest, AnInterruptedRecordingIsSentWithoutARecordingIdOnlyWithASession) {
  answer("restored words");
  struct Result {
    bool done = false;
    std::optional<std::string> text;
    std::exception_ptr error;
  };
  // Each call makes one attempt and waits for it. The stored session is copied into the callback,
  // while the refresh counter is shared, so the test can read it after the call.
  auto run = [&](std::optional<BackupBatchConfiguration> stored, int& refreshes) {
    auto result = std::make_shared<Result>();
    BackupRecoveryFactory::transcribeInterruptedRecording(
        std::vector<uint8_t>(4800, 1), [&refreshes] { ++refreshes; }, [stored] { return stored; },
        BackupBatchEndpoint{service.origin(), std::nullopt},
        [result](std::optional<std::string> text, std::exception_ptr error) {
          result->text = std::move(text);
          result->error = error;
          result->done = true;
        }, platform::Runtime::clock(), platform::MainLoop::shared());
    EXPECT_TRUE(loop().runUntil([&] { return result->done; }, 10s));
    return result;
  };
  int refreshes = 0;
  auto signedOut = run(std::nullopt, refreshes);
  EXPECT_EQ(category(signedOut->error), "not_configured");
  // A refresh of the account was asked for once, and with still no session after it the recording
  // was not sent.
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(service.batchUploads().empty());

  auto signedIn = run(kConfiguration, refreshes);
  ASSERT_FALSE(signedIn->error) << category(signedIn->error);
  EXPECT_EQ(signedIn->text, "restored words");
  ASSERT_EQ(service.batchUploads().size(), 1u);
  // The live recoveries send this header when they were given a recording id; here there is none
  // to send.
  EXPECT_FALSE(service.batchUploads()[0].header("x-rirerezudu-dictation-id"));
  const auto transport = diagnostics.messages("[BackupTransport]");
  ASSERT_FALSE(transport.empty());
  // The upload belongs to no dictation session, so its lines say unscoped and direct where those
  // of a live recovery say session=7 and final.
  EXPECT_NE(transport[0].find(" session=unscoped kind=direct phase=started"), std::string::npos) << transport[0];
}

}  // namespace
}  // namespace rz
