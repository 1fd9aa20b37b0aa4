#pragma once
// A provider connection whose lanes a test drives: it keeps what was sent
// and the receives it was asked for, and answers them when told. Safe from
// any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/AlternateSpeechBatchTranscriber.h"

namespace rz::test {

class FakeAlternateConnection final : public AlternateSpeechStreamingConnection {
 public:
  void cancel() override {
    std::lock_guard guard(lock);
    ++cancels;
  }
  void sendPing(std::chrono::milliseconds, std::function<void(PingResult)>) override {}
  void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) override {
    {
      std::lock_guard guard(lock);
      if (!failSends) sent.push_back(std::move(data));
    }
    completion(failSends ? std::make_exception_ptr(std::runtime_error("socket closed")) : nullptr);
  }
  void receiveText(std::function<void(std::optional<std::string>, std::exception_ptr)> completion) override {
    std::lock_guard guard(lock);
    receivers.push_back(std::move(completion));
  }
  std::size_t sentCount() {
    std::lock_guard guard(lock);
    return sent.size();
  }
  // Answers the `index`th receive (taken under the lock: the receiver may
  // be asking for the next one meanwhile).
  void answer(std::size_t index, std::string text) {
    std::function<void(std::optional<std::string>, std::exception_ptr)> receiver;
    {
      std::lock_guard guard(lock);
      receiver = receivers.at(index);
    }
    receiver(std::move(text), nullptr);
  }
  std::size_t receiverCount() {
    std::lock_guard guard(lock);
    return receivers.size();
  }

  std::mutex lock;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::function<void(std::optional<std::string>, std::exception_ptr)>> receivers;
  std::atomic<bool> failSends{false};
  int cancels = 0;
};

}  // namespace rz::test
