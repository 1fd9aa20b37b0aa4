#pragma once
// An in-memory event history for tests: records what it was given and can be
// switched unavailable. Every record it takes is also judged by the history
// event policy, as the real history judges it, and the events kept.

#include <mutex>
#include <vector>

#include "eventhistory/UnifiedEventHistory.h"
#include "eventhistory/UnifiedHistoryPolicy.h"

namespace rz::test {

class FakeEventHistory : public UnifiedEventHistory {
 public:
  struct TextRecord {
    DiagnosticEvent source;
    HistoryTextValues values;
  };

  bool isUnavailable = false;
  std::string sessionID = "00000000-0000-4000-8000-0000000000aa";

  bool unavailableLocked() const override { return isUnavailable; }
  std::string appSessionID() const override { return sessionID; }

  void append(const DiagnosticEvent& event, PersistentDiagnosticLog&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    appended_.push_back(event);
    judge(event);
  }
  void appendExternal(const DiagnosticEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    external_.push_back(event);
    judge(event);
  }
  void enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog&,
                   std::function<HistoryTextValues()> values) override {
    auto v = values();
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back({source, std::move(v)});
  }
  void checkpoint(std::function<void()> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++checkpoints_;
    }
    if (completion) completion();
  }

  std::vector<DiagnosticEvent> appended() const { std::lock_guard<std::mutex> l(mutex_); return appended_; }
  std::vector<DiagnosticEvent> external() const { std::lock_guard<std::mutex> l(mutex_); return external_; }
  std::vector<TextRecord> texts() const { std::lock_guard<std::mutex> l(mutex_); return texts_; }
  int checkpoints() const { std::lock_guard<std::mutex> l(mutex_); return checkpoints_; }
  // The history events made of the appended records, in order.
  std::vector<UnifiedHistoryEvent> events() const { std::lock_guard<std::mutex> l(mutex_); return events_; }

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticEvent> appended_;
  std::vector<DiagnosticEvent> external_;
  std::vector<TextRecord> texts_;
  int checkpoints_ = 0;
  std::vector<UnifiedHistoryEvent> events_;

  void judge(const DiagnosticEvent& event) {
    events_.push_back(UnifiedHistoryPolicy::event(event, sessionID, events_.size() + 1, std::nullopt,
                                                  platform::Runtime::clock()));
  }
};

}  // namespace rz::test
