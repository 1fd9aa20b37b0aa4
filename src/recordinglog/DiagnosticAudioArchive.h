#pragma once
// The diagnostic audio archive: an encrypted copy of the audio each
// speech-stream dictation of a signed-in user streamed, spooled per capture
// as a chunk file ("<file>.encrypted": records of a 4-byte little-endian
// length and an AES-256-GCM box whose associated data is "<file>:<index>")
// beside a JSON sidecar ("<file>.json"), later uploaded as one WAV file and
// deleted once the service echoes the recording, file and digest exactly.
// Captures expire seven days after they started, damaged ones included.
//
// One process at a time owns a spool folder, through the exclusive lock on
// "writer.lock": a process without it writes no capture and uploads or
// deletes nothing there.
//
// Threading: `begin`, `resume`, `setSuspended` and a capture's `append` and
// `finish` may be called from any thread and never wait for the disk; file
// work runs on the serial queue "com.rirerezudu-app.diagnostic-audio", the
// upload as a task on a queue of its own.

#include <array>
#include <string>
#include <vector>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/ChunkBatch.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz {

class DiagnosticAudioEnvironment;

struct DiagnosticAudioMetadata {
  std::string recording;       // lower-case UUID, as begun
  std::string file;            // the capture's own lower-case UUID
  std::string captureSession;  // session hash of the token at begin
  platform::WallTime started;  // JSON: seconds since 2001
  int64_t sampleRate = 0;
  int64_t bytes = 0;  // plaintext PCM written
  bool complete = false;
  bool failed = false;
  bool operator==(const DiagnosticAudioMetadata&) const = default;

  std::string encoded() const;
  // Every key required; throws on anything else.
  static DiagnosticAudioMetadata decode(std::string_view json);
};

// The spool cannot be used: no folder or lock, a file not creatable, a size
// limit reached, or a malformed chunk file.
class DiagnosticAudioFailure : public std::runtime_error {
 public:
  DiagnosticAudioFailure() : std::runtime_error("the diagnostic audio spool cannot be used") {}
};

class DiagnosticAudioArchive final : public std::enable_shared_from_this<DiagnosticAudioArchive> {
 public:
  static constexpr std::size_t kMaximumChunkBytes = 1'048'548;
  static constexpr int64_t kMaximumWaitingBytes = 4'194'304;
  // Chunks go to the queue, and to the chunk file, this many bytes at a time
  // (about 1.4 s of 24 kHz audio) rather than one queue hop and one write
  // each; the rest goes at the capture's finish or overflow. Nothing reads a
  // chunk file before its capture has ended.
  static constexpr int64_t kWriteBatchBytes = 65'536;
  static constexpr int64_t kMaximumCaptureBytes = 94'371'796;
  static constexpr uint32_t kMaximumBoxBytes = 1'048'576;
  static constexpr std::chrono::seconds kRetention{604'800};
  static constexpr std::chrono::seconds kRetryDelay{60};
  static constexpr std::chrono::seconds kPollInterval{30};

  class Capture : public std::enable_shared_from_this<Capture> {
   public:
    // One chunk of PCM; ignored when empty or after the capture closed.
    void append(std::string_view pcm);
    // Ends the capture; only the first call counts.
    void finish(bool failed);

   private:
    friend class DiagnosticAudioArchive;
    explicit Capture(std::shared_ptr<DiagnosticAudioArchive> owner, DiagnosticAudioMetadata metadata);
    // Hands the chunks gathered so far to the queue. Under lock_.
    void submitBatchLocked();
    void write(ChunkBatch chunks);
    void overflow();
    void end(bool failed);
    void closeHandle();

    const std::shared_ptr<DiagnosticAudioArchive> owner_;
    std::mutex lock_;
    int64_t pendingBytes_ = 0;  // under lock_
    bool closed_ = false;       // under lock_
    // Accepted chunks not yet handed to the queue, and whether any chunk was
    // (the first goes at once: it makes the capture's files). Under lock_.
    ChunkBatchSpool batch_{kWriteBatchBytes + 4'096, 96};
    bool submitted_ = false;
    // On the archive's queue.
    DiagnosticAudioMetadata metadata_;
    int handle_ = -1;
    int64_t fileBytes_ = 0;  // the chunk file's whole records
    int64_t chunks_ = 0;
    std::optional<std::array<uint8_t, 32>> secret_;
    // The records of the batch being written, kept between batches so a
    // capture does not take and fault in fresh pages for each one.
    std::string records_;
  };

  // Its drain timer runs on `scheduler`, whose wall clock dates the captures.
  static std::shared_ptr<DiagnosticAudioArchive> make(std::filesystem::path directory,
                                                      std::shared_ptr<DiagnosticAudioEnvironment> environment,
                                                      platform::Scheduler& scheduler);
  ~DiagnosticAudioArchive();

  // A capture for a signed-in user's recording (lower-case UUID), or none.
  std::shared_ptr<Capture> begin(const std::string& recording, int64_t sampleRate);
  // Prepares the spool and starts the drain timer (first 2 s, then every 30 s
  // while the spool holds a sidecar).
  void resume();
  void setSuspended(bool suspended);

  // The WAV of a chunk file (44-byte header, the records' plaintexts in
  // order) written to `wav`; returns its SHA-256 in lower-case hex. Throws
  // DiagnosticAudioFailure, CryptoBoxError or the cancellation error.
  static std::string makeWAV(const std::filesystem::path& chunkFile, const DiagnosticAudioMetadata& metadata,
                             const std::filesystem::path& wav, const std::array<uint8_t, 32>& key,
                             const std::function<bool()>& cancelled = {});
  // The 44-byte WAV header for 16-bit mono PCM.
  static std::string wavHeader(int64_t sampleRate, int64_t bytes);

  // Waits (real time) until the queue ran what was posted before the call
  // and no upload runs. Not from the queue.
  bool waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::filesystem::path& directory() const { return directory_; }

 private:
  struct State;
  DiagnosticAudioArchive(std::filesystem::path directory, std::shared_ptr<DiagnosticAudioEnvironment> environment,
                         platform::Scheduler& scheduler);
  platform::WallTime now() const;
  void prepare();
  void save(const DiagnosticAudioMetadata& metadata);
  void drain();
  void armTimer(platform::Duration delay);
  void wakeTimer();
  void uploadEnded();

  const std::filesystem::path directory_;
  const std::shared_ptr<DiagnosticAudioEnvironment> environment_;
  platform::Scheduler& scheduler_;
  platform::SerialQueue queue_;
  platform::SerialQueue uploadQueue_;
  std::unique_ptr<State> state_;  // on the queue
};

}  // namespace rz
