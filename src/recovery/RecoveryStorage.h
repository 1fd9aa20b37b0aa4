#pragma once
// What the application sees of recovery storage: the launch clean-ups of
// durable journals and abandoned recovery recordings, the recording folders,
// the backup batch configuration and the supplemental recovery interface
// (the transport layer's BackupRecoveryFactory builds the real one).
//
// Threading: the clean-ups block and belong on a background thread; the rest
// is safe anywhere unless noted.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "recovery/RecoveryRecordingWriter.h"

namespace rz {

namespace platform {
class TaskRunner;
}

struct ProcessServices;

// Thrown when a recovery cannot be built or run.
class RecoveryUnavailable : public std::runtime_error {
 public:
  RecoveryUnavailable() : std::runtime_error("dictation recovery is not available") {}
};

// The encrypted durable journal of one recording. Records are sealed and
// appended on the shared durable-recovery queue; every operation here only
// queues its work and returns, and write failures stay inside the journal.
// Record types: 1 audio chunk, 2 checkpoint text (UTF-8 of the committed
// transcript), 3 end of audio (empty), 4 accepted text (JSON), 5 feedback
// archive (empty), 6 time-stamped audio chunk, 7 application closing.
//
// This is the interface the speech-stream recovery writes through; the file
// format lives with the concrete journal.
//
// Thread safety: every member may be called from any thread.
class DurableDictationJournal {
 public:
  enum RecordType : uint8_t {
    audioChunk = 1,
    checkpointText = 2,
    endOfAudio = 3,
    acceptedText = 4,
    feedbackArchive = 5,
    timedAudioChunk = 6,
    applicationClosing = 7,
  };

  // The wording a restored run had accepted: what the provider heard and
  // what the user kept, with the service's draft checkpoint (JSON text).
  struct Accepted {
    std::string raw;
    std::string text;
    std::optional<std::string> serverCheckpoint;
    bool operator==(const Accepted&) const = default;
  };

  DurableDictationJournal(bool capturesActivity, std::chrono::system_clock::time_point created)
      : capturesActivity_(capturesActivity), created_(created) {}
  virtual ~DurableDictationJournal() = default;
  DurableDictationJournal(const DurableDictationJournal&) = delete;
  DurableDictationJournal& operator=(const DurableDictationJournal&) = delete;

  // Audio records carry a time stamp (record type 6 instead of 1).
  bool capturesActivity() const { return capturesActivity_; }
  std::chrono::system_clock::time_point created() const { return created_; }

  // Queues the sealed append of one record and returns at once.
  virtual void enqueue(uint8_t type, std::vector<uint8_t> data) = 0;
  // Queues record type 4: the accepted raw text, text and optional server
  // checkpoint (its JSON text).
  virtual void enqueueAccepted(const std::string& raw, const std::string& text,
                               const std::optional<std::string>& serverCheckpoint) = 0;
  // Queues record type 7, time-stamped.
  virtual void markApplicationClosing(std::chrono::system_clock::time_point at) = 0;
  // Writes record type 5 on the durable-recovery queue; `completion` runs on
  // that queue (any thread) with whether it was written.
  virtual void enqueueFeedbackArchive(std::function<void(bool written)> completion) = 0;
  // Removes the journal file at once and queues the rest of the deletion.
  virtual void enqueueDelete() = 0;
  // The journal's identity, as the feedback trace names it.
  virtual std::string id() const { return {}; }
  // Under the journal's lock, deletes it so that it is never restored
  // again; throws when it cannot be deleted (the journal then stays).
  virtual void claimAutomaticRecovery() { throw RecoveryUnavailable(); }

  // `payload` prefixed with `at` as an 8-byte big-endian IEEE double of
  // seconds since 2001-01-01 00:00:00 UTC.
  static std::vector<uint8_t> timedPayload(std::span<const uint8_t> payload,
                                           std::chrono::system_clock::time_point at);

  // The journal folder of a build channel: "Recovery-<channel>" in the data
  // root; none for a channel that would name a folder elsewhere.
  static std::optional<std::filesystem::path> folder(const std::filesystem::path& dataRoot,
                                                     const std::string& channel);

  struct RemovalCounts {
    int64_t removed = 0;
    int64_t failed = 0;
    bool operator==(const RemovalCounts&) const = default;
  };
  // Removes the "*.journal" files of a real folder (not a symbolic link):
  // each symbolic link, and each regular file owned by this user that no
  // other process holds locked. Hidden entries are left alone. A journal that
  // cannot be opened, is another user's or cannot be unlinked counts as
  // failed; one a live process holds counts as nothing. A missing folder
  // gives (0, 0); anything else in its place, or a folder that cannot be
  // read, gives (0, 1). Never throws.
  static RemovalCounts removePendingFiles(const std::filesystem::path& directory);

 private:
  const bool capturesActivity_;
  const std::chrono::system_clock::time_point created_;
};

// A journal read back from an earlier run, with what it held.
struct RestoredDurableDictation {
  std::shared_ptr<DurableDictationJournal> journal;
  // Canonical audio chunks (24 kHz 16-bit mono), in order.
  std::vector<std::vector<uint8_t>> audio;
  // The transcript recorded before the run ended.
  std::string prefix;
  std::optional<DurableDictationJournal::Accepted> accepted;
  // The run closed while the recording was still going.
  bool interrupted = false;
  std::chrono::system_clock::time_point lastActivity;
};

// Opens and reads back durable journals in a folder. `keys` name the
// journal keys to use (none: the default keys).
//
// Thread safety: any thread; both operations block on file work and belong
// off the main thread.
class DurableDictationJournalStore {
 public:
  using Keys = std::vector<std::string>;
  virtual ~DurableDictationJournalStore() = default;
  // A new journal; throws when it cannot be created.
  virtual std::shared_ptr<DurableDictationJournal> create(const std::filesystem::path& directory,
                                                          const std::optional<Keys>& keys,
                                                          std::chrono::system_clock::time_point now,
                                                          bool capturesActivity) = 0;
  // The journals left in `directory`, oldest first; with `interruptedOnly`,
  // only those of runs that closed while recording. Throws when the folder
  // or a journal cannot be read; a journal that cannot be read stays on disk.
  virtual std::vector<RestoredDurableDictation> pending(const std::filesystem::path& directory,
                                                        const std::optional<Keys>& keys,
                                                        std::chrono::system_clock::time_point now,
                                                        bool interruptedOnly) = 0;
  // The store of the encrypted journal files, sealed under the owner key of
  // the local recording log. One per process: its journals' expiry timers
  // outlive any one owner, so it runs on the scheduler handed by `attach`,
  // never on a caller's.
  static std::shared_ptr<DurableDictationJournalStore> standard();
  // Hands the standard store its scheduler; returns what was handed before.
  static ProcessServices attach(ProcessServices services);
};

// The backup batch upload's configuration: an account session token.
struct BackupBatchConfiguration {
  std::string sessionToken;
  // None when the token is not a valid account session token.
  static std::optional<BackupBatchConfiguration> make(const std::string& sessionToken);
};

// What a session's supplemental recovery is built for, and the controller's
// side of it. Every callback runs on the main thread; one the controller
// leaves empty is skipped.
struct SupplementalRecoveryContext {
  uint64_t sessionID = 0;
  std::string provider;
  // The feedback trace of the dictation; names the recording in the upload.
  std::optional<std::string> feedbackTraceID;
  // What the session's stream keeps of the recording; none when it keeps
  // nothing the recovery could carry on from.
  std::shared_ptr<RetainedRecordingAudio> streamAudio;
  // Shows (true) or hides (false) the recovery warning.
  std::function<void(bool shown)> onWarning;
  // The recovery now owns the dictation's presentation.
  std::function<void()> onTakeover;
  // Reconciles a whole-recording transcript with the text already
  // committed; none when the two cannot be reconciled.
  std::function<std::optional<std::string>(const std::string& transcript)> preservePrefix;
  // Kept for the recovery's owner; the recovery itself never calls them.
  std::function<bool()> deferAutomaticRecovery;
  std::function<void(const std::string& transcript)> onTranscript;
};

// The primary-speech batch recovery of one session.
// The recording a supplemental recovery keeps of the primary stream's
// converted audio. Its hooks guard themselves: `append` runs on the audio
// path, `discard` on whichever thread reports the input's failure.
struct SupplementalRecoveryCapture {
  std::function<bool()> isAvailable;
  std::function<void(std::span<const uint8_t>)> append;
  std::function<void()> discard;
};

class SupplementalDictationRecovering {
 public:
  // The capture a recording started now feeds; none: it keeps no audio.
  virtual std::shared_ptr<SupplementalRecoveryCapture> capture() const { return nullptr; }
  virtual ~SupplementalDictationRecovering() = default;
  virtual bool ownsPresentation() const = 0;
  virtual void stopMonitoring() = 0;
  virtual void cancel() = 0;
  // The primary stream failed: the recovery takes over the visible text
  // (and shows its warning); nothing when it already owns it.
  virtual void takeOwnership() {}
  // The primary stream's latest text beside the on-device evidence, at
  // `now` (system uptime, seconds). A recovery that watches nothing ignores
  // it.
  virtual void observe(const std::string& apple, const std::string& meta, double now) {
    (void)apple, (void)meta, (void)now;
  }
  // The primary stream completed a turn with `transcript`; true when the
  // recovery owned the presentation and hands it back to the primary stream.
  virtual bool primaryTurnCompleted(const std::string& transcript, double now) {
    (void)transcript, (void)now;
    return false;
  }
  // Whether the recovery was called off or is finishing its batch; a
  // recovery in either state takes no more evidence of voice.
  virtual bool isCancelled() const { return false; }
  virtual bool isFinishing() const { return false; }
  // Advanced each time the capture's level shows voice.
  virtual uint64_t voiceRevision() const { return 0; }
  virtual void setVoiceRevision(uint64_t revision) { (void)revision; }
  // Notes the draft before a user edit (trimmed) for the next
  // `userEditedDraft`.
  virtual void prepareUserEdit(const std::string& sourceTranscript) { (void)sourceTranscript; }
  // The draft after the edit: the audio position (bytes of the recording)
  // from which audio must be heard again, or none when the edit is kept as
  // a text checkpoint or no boundary is known.
  virtual std::optional<int64_t> userEditedDraft(const std::string& draft) {
    (void)draft;
    return std::nullopt;
  }
  using TranscriptCompletion = std::function<void(std::optional<std::string> transcript, std::exception_ptr error)>;
  // Transcribes the whole recording; `completion` runs once, on
  // `mainThread`. By default there is nothing to transcribe
  // (RecoveryUnavailable).
  virtual void finish(TranscriptCompletion completion, platform::TaskRunner& mainThread);
  // The user's text for a failure of `finish`.
  virtual std::string failureMessage(std::exception_ptr error) const;
  // The completion source word a transcript of this recovery is delivered with.
  virtual std::string completionSource() const { return "primary_voice_transcribe"; }
};

}  // namespace rz
