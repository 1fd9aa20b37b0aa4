#pragma once
// Where the session transcript history is kept between launches, one set of
// rows per build channel. The recording log is the store of the running
// helper; tests give a store of their own.
//
// Contract: `loadHistory` answers once, later, on the main thread (never
// from inside the call), with the channel's rows newest first or with an
// error; `saveHistory` hands one row over and answers nothing (the store
// keeps the newest rows of the channel).
//
// Threads: main thread only.

#include <string>

#include "recordinglog/LocalRecordingLog.h"

namespace rz {

class TranscriptHistoryStore {
 public:
  using Snapshot = LocalRecordingLog::HistorySnapshot;
  using Completion = LocalRecordingLog::HistoryCompletion;

  virtual ~TranscriptHistoryStore() = default;
  virtual void loadHistory(const std::string& channel, Completion completion) = 0;
  virtual void saveHistory(const Snapshot& snapshot, const std::string& channel) = 0;
};

// The recording log as the history's store.
class RecordingLogTranscriptHistoryStore final : public TranscriptHistoryStore {
 public:
  explicit RecordingLogTranscriptHistoryStore(LocalRecordingLog& log) : log_(log) {}
  void loadHistory(const std::string& channel, Completion completion) override {
    log_.loadHistory(channel, std::move(completion));
  }
  void saveHistory(const Snapshot& snapshot, const std::string& channel) override {
    log_.saveHistory(snapshot, channel);
  }

 private:
  LocalRecordingLog& log_;
};

}  // namespace rz
