#pragma once
// An alternate-provider connection for tests that keeps every binary message
// it was sent, never answers a receive while open, and can be made to fail
// its sends. Its lanes are called from the background pool. Like a real
// connection, `cancel` answers every waiting receive (and any later one)
// with a cancellation: each receive is answered once, and a receiver waiting
// on this connection owns it, so a receive kept for good would keep both.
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

#include "platform/cancellation.h"
#include "providers/AlternateSpeechBatchTranscriber.h"

namespace rz::test {

class RecordingAlternateConnection final : public AlternateSpeechStreamingConnection {
 public:
  using Receiver = std::function<void(std::optional<std::string>, std::exception_ptr)>;

  void cancel() override {
    ++cancels;
    std::vector<Receiver> waiting;
    {
      std::lock_guard guard(lock_);
      cancelled_ = true;
      waiting.swap(receivers_);
    }
    for (auto& receiver : waiting) receiver(std::nullopt, std::make_exception_ptr(platform::CancellationError()));
  }
  void sendPing(std::chrono::milliseconds, std::function<void(PingResult)>) override {}
  void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) override {
    const bool failing = failSends.load();
    if (!failing) {
      std::lock_guard guard(lock_);
      sent_.push_back(std::move(data));
    }
    completion(failing ? std::make_exception_ptr(std::runtime_error("socket closed")) : nullptr);
  }
  void receiveText(Receiver completion) override {
    {
      std::lock_guard guard(lock_);
      if (!cancelled_) {
        receivers_.push_back(std::move(completion));
        return;
      }
    }
    completion(std::nullopt, std::make_exception_ptr(platform::CancellationError()));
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
  std::vector<Receiver> receivers_;
  bool cancelled_ = false;
};

}  // namespace rz::test
