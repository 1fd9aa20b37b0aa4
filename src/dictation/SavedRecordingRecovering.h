#pragma once
// What the owner of a dictation asks of its saved recording's recovery
// (DictationRecoveryLane): the user's Retry, the restore of a recording an
// interrupted run left behind, and the two options the recovery runs with.
// The owner reaches it through `DictationController::recovery()`.
//
// Threading: main thread only; every completion runs on the main thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rz {

class SavedRecordingRecovering {
 public:
  using TextCompletion = std::function<void(std::optional<std::string> text, std::exception_ptr error)>;
  // Transcribes a whole restored recording at once (24 kHz 16-bit mono).
  using InterruptedBatchTranscribe = std::function<void(std::vector<uint8_t> audio, TextCompletion completion)>;

  virtual ~SavedRecordingRecovering() = default;

  // The user's Retry, only while a recording is offered.
  virtual void retry() = 0;
  // Restores a recording left by an interrupted run and offers it (or, with
  // an interrupted-recording transcriber, transcribes it once); answers
  // whether one was taken up. None for `directory`: the data root's journal
  // folder; none for `keys`: the store's default keys.
  virtual void restorePending(std::optional<std::filesystem::path> directory,
                              std::optional<std::vector<std::string>> keys,
                              std::function<void(bool restored)> completion) = 0;
  // The running session came from a restored journal.
  virtual bool restoredDurableRecovery() const = 0;
  // Recordings are mirrored into durable journals and restored.
  virtual bool durableRecoveryEnabled() const = 0;
  // Set: a restored recording is transcribed once at once and never offered.
  virtual const InterruptedBatchTranscribe& interruptedBatchTranscribe() const = 0;
};

}  // namespace rz
