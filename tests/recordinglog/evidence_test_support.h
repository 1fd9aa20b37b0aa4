#pragma once
// The central evidence uploader against the loopback evidence archive: a
// recording log on a scratch folder, the uploader's environment with a
// token the test sets (the archive exchanges are the real HTTPS ones), and
// what the uploader reported.

#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "platform/coro.h"
#include "platform/serial_queue.h"
#include "recordinglog/CentralEvidenceEnvironment.h"
#include "recordinglog/CentralEvidenceUploader.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recordinglog/EvidenceArchiveExchange.h"
#include "recording_log_fixture.h"
#include "speechstream/connection_test_support.h"
#include "support/evidence_archive.h"

namespace rz::test {

class LoopbackEvidenceEnvironment final : public HTTPSEvidenceEnvironment {
 public:
  using HTTPSEvidenceEnvironment::HTTPSEvidenceEnvironment;

  void setToken(std::optional<std::string> token) {
    std::lock_guard guard(lock_);
    token_ = std::move(token);
  }
  std::optional<std::string> session() override {
    std::lock_guard guard(lock_);
    return token_;
  }
  platform::Task<std::optional<ArchiveDiagnosticsFile>> collectDiagnostics(std::string recording) override {
    std::lock_guard guard(lock_);
    collected_.push_back(recording);
    co_return attachment_;
  }
  platform::Task<void> acknowledgeDiagnostics(std::string recording, std::string fileID) override {
    std::lock_guard guard(lock_);
    acknowledged_.push_back(recording + ":" + fileID);
    co_return;
  }
  void health(std::string_view word) override {
    std::lock_guard guard(lock_);
    words_.emplace_back(word);
  }
  void queueHealth(std::map<std::string, std::string> report) override {
    std::lock_guard guard(lock_);
    reports_.push_back(std::move(report));
  }

  void attach(std::optional<ArchiveDiagnosticsFile> file) {
    std::lock_guard guard(lock_);
    attachment_ = std::move(file);
  }
  std::vector<std::string> words() const {
    std::lock_guard guard(lock_);
    return words_;
  }
  std::vector<std::map<std::string, std::string>> reports() const {
    std::lock_guard guard(lock_);
    return reports_;
  }
  std::vector<std::string> acknowledged() const {
    std::lock_guard guard(lock_);
    return acknowledged_;
  }
  std::vector<std::string> collected() const {
    std::lock_guard guard(lock_);
    return collected_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> token_;
  std::optional<ArchiveDiagnosticsFile> attachment_;
  std::vector<std::string> words_;
  std::vector<std::map<std::string, std::string>> reports_;
  std::vector<std::string> acknowledged_;
  std::vector<std::string> collected_;
};

class LoopbackAudioEnvironment final : public HTTPSAudioEnvironment {
 public:
  using HTTPSAudioEnvironment::HTTPSAudioEnvironment;

  void setToken(std::optional<std::string> token) {
    std::lock_guard guard(lock_);
    token_ = std::move(token);
  }
  std::optional<std::string> token() override {
    std::lock_guard guard(lock_);
    return token_;
  }
  std::array<uint8_t, 32> key() override { return secret; }
  void health(std::string_view word) override {
    std::lock_guard guard(lock_);
    words_.emplace_back(word);
  }
  std::vector<std::string> words() const {
    std::lock_guard guard(lock_);
    return words_;
  }
  void clearWords() {
    std::lock_guard guard(lock_);
    words_.clear();
  }

  const std::array<uint8_t, 32> secret = platform::aesGenerateKey();

 private:
  mutable std::mutex lock_;
  std::optional<std::string> token_;
  std::vector<std::string> words_;
};

// Runs a coroutine to its end on a queue of its own; its error is rethrown.
// The queue's thread moves the error out and ends its catch before it
// signals, so it holds no reference to the exception while this thread reads
// it (libstdc++ counts those references where ThreadSanitizer cannot see).
template <typename T>
T runTask(platform::Task<T> task) {
  platform::SerialQueue queue("rz.test.evidence");
  std::optional<T> value;
  std::exception_ptr error;
  std::promise<void> finished;
  auto body = [](platform::Task<T> task, std::optional<T>* value, std::exception_ptr* error,
                 std::promise<void>* finished) -> platform::Task<void> {
    try {
      value->emplace(co_await std::move(task));
    } catch (...) {
      *error = std::current_exception();
    }
    finished->set_value();
  };
  platform::spawnOn(platform::executorOf(queue), body(std::move(task), &value, &error, &finished));
  finished.get_future().get();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace rz::test
