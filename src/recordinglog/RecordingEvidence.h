#pragma once
// Where a recording's evidence goes beyond the local log. A trace on the
// process's own log learns the account session its evidence is captured
// under, names the event history's session, links the history file being
// written to the recording, and tells the central evidence uploader of
// every event it stores. The composition root installs the evidence of its
// log; a trace on any other log reaches nothing beyond it.
//
// Threading: every member may be called from any thread and returns at once.

#include <memory>
#include <optional>
#include <string>

namespace rz {

class CentralEvidenceEnvironment;
class CentralEvidenceUploader;
class LocalRecordingLog;

class RecordingEvidence {
 public:
  virtual ~RecordingEvidence() = default;

  // The capture session hash of the signed-in account, read from the
  // account's cached session (never its file); none when this process does
  // not collect evidence or nobody is signed in.
  virtual std::optional<std::string> captureSessionHash() = 0;
  // The event history's session of this app; none without an event history.
  virtual std::optional<std::string> appSessionID() = 0;
  // Links the history file being written to `recording` (lower-case UUID),
  // or gives that link up again.
  virtual void reserveArchiveCheckpoint(const std::string& recording) = 0;
  virtual void releaseArchiveCheckpoint(const std::string& recording) = 0;
  // `recording` stored an event; `checkpoint` from its completion or cancel on.
  virtual void changed(const std::string& recording, const std::string& captureSessionHash, bool checkpoint) = 0;

  // The evidence installed for `log`, or none.
  static std::shared_ptr<RecordingEvidence> of(const LocalRecordingLog& log);
  // Makes `evidence` the one of `log`, replacing any earlier installation
  // (of any log); nullptr removes it. The log must outlive it.
  static void install(const LocalRecordingLog& log, std::shared_ptr<RecordingEvidence> evidence);
};

// The evidence an uploader collects: the session from its environment, the
// process's event history (as it stands at each call), the uploader told of
// every change. `collecting` is the process's collection gate.
class UploadedRecordingEvidence final : public RecordingEvidence {
 public:
  UploadedRecordingEvidence(std::shared_ptr<CentralEvidenceUploader> uploader,
                            std::shared_ptr<CentralEvidenceEnvironment> environment, bool collecting);

  std::optional<std::string> captureSessionHash() override;
  std::optional<std::string> appSessionID() override;
  void reserveArchiveCheckpoint(const std::string& recording) override;
  void releaseArchiveCheckpoint(const std::string& recording) override;
  void changed(const std::string& recording, const std::string& captureSessionHash, bool checkpoint) override;

 private:
  const std::shared_ptr<CentralEvidenceUploader> uploader_;
  const std::shared_ptr<CentralEvidenceEnvironment> environment_;
  const bool collecting_;
};

}  // namespace rz
