#pragma once
// What the application sees of the local recording log and the evidence
// archive: where recordings and evidence live, the process-wide log with its
// transcript history, and the evidence uploaders' launch gate.
//
// The encrypted store is not built yet: the history of a channel loads as
// unavailable (`LocalRecordingLogUnavailable`), saving keeps nothing, and the
// evidence uploaders have nothing to resume.
//
// Threading: `dataRoot`, `shouldResume` and `isCollectionProcess` are safe
// anywhere; completions run on the main loop.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

class LocalRecordingLogUnavailable : public std::runtime_error {
 public:
  LocalRecordingLogUnavailable() : std::runtime_error("the local recording log is not available") {}
};

// Which recogniser, reviewer or person produced a presented transcript. The
// raw values are the short codes that events and stored traces carry.
enum class LocalRecordingSource {
  systemRecognizer,
  primaryRecognizer,
  correction,
  alternateRecognizer,
  recovery,
  user,
  mixed,
  unknown,
};
std::string rawValue(LocalRecordingSource source);
// An unknown code reads as `unknown`.
LocalRecordingSource localRecordingSource(std::string_view rawValue);

class LocalRecordingLog {
 public:
  struct HistorySnapshot {
    std::string id;
    std::string transcript;
    std::string reason;
    std::string disposition;
    bool operator==(const HistorySnapshot&) const = default;
  };
  using HistoryCompletion =
      std::function<void(std::vector<HistorySnapshot> entries, std::exception_ptr error)>;

  static constexpr int64_t kHistoryRowsPerChannel = 15;

  // Task-test folder plus "recordings"; otherwise ~/Library/Application
  // Support/ plus "Rirerezudu Release Test" on the "release-test" channel,
  // "Rirerezudu" on any other.
  static std::filesystem::path dataRoot();

  static LocalRecordingLog& shared();

  // Waits until queued writes are done.
  void flush();
  void loadHistory(const std::string& channel, HistoryCompletion completion);
  void saveHistory(const HistorySnapshot& snapshot, const std::string& channel);
};

// The privacy-bounded trace of one recording that writes the log.
class LocalRecordingTrace {
 public:
  // Where a presented text came from, recorded with it.
  struct PresentationOrigin {
    LocalRecordingSource source = LocalRecordingSource::unknown;
    std::string reason;
    std::optional<std::string> revision;
    friend bool operator==(const PresentationOrigin&, const PresentationOrigin&) = default;
  };

  // Binds the presentation origin of the calling thread for its own lifetime
  // (the publishing call it surrounds), then restores the one bound before.
  class PresentationOriginScope {
   public:
    explicit PresentationOriginScope(std::optional<PresentationOrigin> origin);
    ~PresentationOriginScope();
    PresentationOriginScope(const PresentationOriginScope&) = delete;
    PresentationOriginScope& operator=(const PresentationOriginScope&) = delete;

   private:
    std::optional<PresentationOrigin> previous_;
  };

  // The origin bound around the running publication, if any. Publications
  // run synchronously on one thread, so a thread-local binding follows the
  // call the way a task-local value would.
  static const std::optional<PresentationOrigin>& presentationOrigin();

  explicit LocalRecordingTrace(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

class CentralEvidenceUploader {
 public:
  // Loads the pending evidence files and starts the drain timer.
  void resume();
  bool resumed() const { return resumed_; }

 private:
  bool resumed_ = false;
};

class DiagnosticAudioArchive {
 public:
  // Prepares the audio spool and starts its drain timer.
  void resume();
  bool resumed() const { return resumed_; }

 private:
  bool resumed_ = false;
};

class CentralEvidenceCollection {
 public:
  // False when isolated; false when an argument after the first contains,
  // ignoring case, "validate", "acceptance", "e2e", "preview", "smoke",
  // "canary" or "test"; true otherwise.
  static bool shouldResume(const std::vector<std::string>& arguments, bool isolated);
  // The launch gate for this process's arguments and channel
  // ("update-canary-qa" is isolated).
  static bool isCollectionProcess();
  static CentralEvidenceUploader& shared();
  static DiagnosticAudioArchive& audio();
};

}  // namespace rz
