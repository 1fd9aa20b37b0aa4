#pragma once
// What a recovery recording writer's failure handler was told, in order.
//
// Any thread: the writer calls the handler on its own queue.

#include <mutex>
#include <string>
#include <vector>

#include "recovery/RecoveryRecordingWriter.h"

namespace rz::test {

struct RecordingFailures {
  std::mutex lock;
  std::vector<std::string> texts;
  EncryptedRecoveryRecordingWriter::FailureHandler handler() {
    return [this](const std::string& text) {
      std::lock_guard guard(lock);
      texts.push_back(text);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard guard(lock);
    return texts;
  }
};

}  // namespace rz::test
