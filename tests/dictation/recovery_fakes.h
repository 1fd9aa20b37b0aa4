#pragma once
// Stand-ins for what the saved recording's recovery talks to: a speech
// session whose replay answers when the test says so, and a journal store
// the test scripts.
//
// Main thread, except the store, which the background pool reads.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "recovery/RecordingDurableDictationJournal.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamSession.h"

namespace rz::test {

// A speech session whose replay answers when the test says so.
class ReplayingSession final : public SpeechStreamSessionControlling {
 public:
  bool hasRetainedAudioForRetry() const override { return retained; }
  double retainedAudioSeconds() const override { return seconds; }
  bool isRecoveryPending() const override { return false; }
  platform::Task<std::string> finish() override { co_return ""; }
  platform::Task<std::string> retryRetainedAudio() override {
    ++replays;
    std::function<void(std::function<void()>)> begin = [this](std::function<void()> resume) {
      pending = std::move(resume);
    };
    co_await platform::awaitCallback(begin);
    if (failReplay) throw std::runtime_error("replay failed");
    co_return answer;
  }
  void interruptRetainedRecovery() override { ++interrupts; }
  void cancel() override { ++cancels; }
  void answerReplay(std::string text) {
    answer = std::move(text);
    auto resume = std::move(pending);
    pending = nullptr;
    if (resume) resume();
  }

  bool retained = true;
  double seconds = 10;
  bool failReplay = false;
  std::string answer;
  std::function<void()> pending;
  int replays = 0;
  int interrupts = 0;
  int cancels = 0;
};

// Journals created and read back as the test scripts them; counts every
// access.
class ScriptedJournalStore final : public DurableDictationJournalStore {
 public:
  std::shared_ptr<DurableDictationJournal> create(const std::filesystem::path& directory, const std::optional<Keys>&,
                                                  std::chrono::system_clock::time_point now,
                                                  bool capturesActivity) override {
    std::lock_guard guard(lock);
    ++creates;
    createdIn = directory;
    if (createFails) throw std::runtime_error("disk full");
    auto journal = std::make_shared<RecordingDurableDictationJournal>(capturesActivity, now);
    journal->setID("J-NEW");
    return journal;
  }
  std::vector<RestoredDurableDictation> pending(const std::filesystem::path&, const std::optional<Keys>&,
                                                std::chrono::system_clock::time_point, bool interruptedOnly) override {
    std::lock_guard guard(lock);
    ++reads;
    askedInterruptedOnly = interruptedOnly;
    if (readFails) throw std::runtime_error("journal J-1 is truncated");
    return restored;
  }
  std::mutex lock;
  std::vector<RestoredDurableDictation> restored;
  bool createFails = false;
  bool readFails = false;
  bool askedInterruptedOnly = false;
  int creates = 0;
  int reads = 0;
  std::filesystem::path createdIn;
};

}  // namespace rz::test
