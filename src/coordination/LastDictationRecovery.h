#pragma once
// Last-dictation recovery: the transcript that could not be verified in its
// field and stays recoverable from the menu, and the last inserted dictation
// that the same field may be offered again for a while.
//
// Threads: main thread only. The expiry task captures the generation it was
// started under and ends without effect when it has moved.

#include <cstdint>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/DictationCoordination.h"
#include "coordination/TaskHandle.h"

namespace rz {

namespace platform {
class Pasteboard;
}

// The last inserted dictation that may be offered again.
struct LastDictationRecoveryCandidate {
  std::string insertionAttemptID;
  std::string transcript;
  std::optional<AXElement> target;
  DictationFieldIdentity identity;
  double capturedAtUptime = 0;
};

class LastDictationRecovery {
 public:
  LastDictationRecovery() = default;
  LastDictationRecovery(const LastDictationRecovery&) = delete;
  LastDictationRecovery& operator=(const LastDictationRecovery&) = delete;

  // The control bubble's "use last dictation".
  void useLastDictation();
  // The menu's copy: puts the recoverable transcript on the pasteboard and
  // forgets it; nothing happens when none is kept.
  void copyRecoverableTranscript(platform::Pasteboard& pasteboard);
  // Termination.
  void cancelExpiry() { cancelTask(expiryTask_); }

  const std::optional<std::string>& recoverableTranscript() const { return recoverableTranscript_; }
  const std::optional<LastDictationRecoveryCandidate>& candidate() const { return candidate_; }
  const std::optional<LastDictationRecoveryCandidate>& activeCandidate() const { return activeCandidate_; }
  const std::optional<TaskHandle>& expiryTask() const { return expiryTask_; }
  uint64_t generation() const { return generation_; }

 private:
  std::optional<std::string> recoverableTranscript_;
  std::optional<LastDictationRecoveryCandidate> candidate_;
  std::optional<LastDictationRecoveryCandidate> activeCandidate_;
  std::optional<TaskHandle> expiryTask_;
  uint64_t generation_ = 0;
};

}  // namespace rz
