#pragma once
// An alternate-provider connection for tests that keeps every binary message
// it was sent, answers receives only when the test says so, and can be made
// to fail its sends. Its lanes are called from the background pool.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/AlternateSpeechBatchTranscriber.h"

namespace rz::test {

class RecordingAlternateConnection final : public AlternateSpeechStreamingConnection {
 public:
  void cancel() override { ++cancels; }
  void sendPing(std::chrono::milliseconds, std::function<void(PingResult)>) override {}
  void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) override {
    const bool failing = failSends.load();
    if (!failing) {
      std::lock_guard guard(lock_);
      sent_.push_back(std::move(data));
    }
    completion(failing ? std::make_exception_ptr(std::runtime_error("socket closed")) : nullptr);
  }
  void receiveText(std::function<void(std::optional<std::string>, std::exception_ptr)> completion) override {
    std::lock_guard guard(lock_);
    receivers_.push_back(std::move(completion));
  }
  std::vector<std::vector<uint8_t>> sent() const {
    std::lock_guard guard(lock_);
    return sent_;
  }
  std::size_t sentCount() const {
    std::lock_guard guard(lock_);
    return sent_.size();
  }

  std::atomic<bool> failSends{false};
  std::atomic<int> cancels{0};

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::function<void(std::optional<std::string>, std::exception_ptr)>> receivers_;
};

}  // namespace rz::test
