// The alternate provider's batch model: each failure's diagnostic and user
// text, equality, stages read back from their words, and an upload that
// reports its completion once, however its progress races.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "providers/AlternateSpeechBatchModel.h"

namespace rz {
namespace {

using Error = AlternateSpeechBatchTranscriptionError;

TEST(AlternateSpeechBatchModelTest, EachFailureHasItsDiagnosticAndUserText) {
  struct Case {
    Error error;
    std::string diagnostic;
    std::string text;
  };
  // The request id itself stays out of the diagnostic, which states just whether there was one.
  // 401 has a user text of its own, 500 another, and invalid endpoint and invalid response share
  // theirs.
  const std::vector<Case> cases = {
      {Error::service(401, "req-1"), "http_status=401 requestIDPresent=true", "Beta transcription access expired."},
      {Error::service(500, std::nullopt), "http_status=500 requestIDPresent=false",
       "The transcription service could not process the saved recording."},
      {Error::emptyAudio(), "empty_audio", "The saved recording did not contain audio."},
      {Error::invalidEndpoint(), "invalid_endpoint", "The transcription service returned an invalid response."},
      {Error::invalidCredential(), "invalid_credential", "Beta transcription access is unavailable."},
      {Error::invalidResponse(), "invalid_response", "The transcription service returned an invalid response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(c.error.diagnosticDescription(), c.diagnostic);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
  // Equality takes in the case, the status and the request id, and a missing id differs from a
  // present one; comparing the texts alone would make the last pair equal.
  EXPECT_EQ(Error::service(500, "a"), Error::service(500, "a"));
  EXPECT_FALSE(Error::service(500, "a") == Error::service(500, "b"));
  EXPECT_FALSE(Error::service(500, "a") == Error::service(500, std::nullopt));
  EXPECT_FALSE(Error::service(500, std::nullopt) == Error::service(502, std::nullopt));
  EXPECT_FALSE(Error::invalidEndpoint() == Error::invalidResponse()) << "the same text, another case";
}

TEST(AlternateSpeechBatchModelTest, StagesAreReadBackFromTheirWordsOnly) {
  // Going to the word and back checks that the two functions agree without fixing the words here.
  for (auto stage : {AlternateSpeechBatchTranscriptionStage::preparing, AlternateSpeechBatchTranscriptionStage::uploading,
                     AlternateSpeechBatchTranscriptionStage::transcribing})
    EXPECT_EQ(alternateSpeechBatchTranscriptionStage(alternateSpeechBatchTranscriptionStageName(stage)), stage);
  // Matching is exact: letter case counts, and a word close to a stage is no stage.
  for (const char* other : {"", "Uploading", "uploaded", "done"})
    EXPECT_EQ(alternateSpeechBatchTranscriptionStage(other), std::nullopt) << other;
}

TEST(AlternateSpeechBatchModelTest, TheUploadCompletesOnceAndNeverWithoutAKnownTotal) {
  int completions = 0;
  AlternateSpeechBatchUploadProgressDelegate delegate([&] { ++completions; });
  // A total of zero or less does not count as known, so even 0 of 0, where the two numbers agree,
  // does not complete.
  delegate.didSendBodyData(0, 0);
  delegate.didSendBodyData(100, 0);
  delegate.didSendBodyData(100, -1);
  delegate.didSendBodyData(99, 100);
  EXPECT_EQ(completions, 0);
  delegate.didSendBodyData(100, 100);
  delegate.didSendBodyData(100, 100);
  EXPECT_EQ(completions, 1);

  // Atomic so that a second completion from another thread would be counted and not lost; eight
  // threads each report the full 4096 bytes.
  std::atomic<int> raced{0};
  AlternateSpeechBatchUploadProgressDelegate racing([&] { ++raced; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { racing.didSendBodyData(4096, 4096); });
  // The joins also make sure that no thread still uses racing when it is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(raced.load(), 1);
}

}  // namespace
}  // namespace rz
