#pragma once
// Wires the batch recovery of a dictation together: the recording a
// dictation's supplemental recovery keeps, the primary-speech batch recovery
// around it and the backup batch upload with the account session of the
// moment; and the transcription of a recording restored after an
// interrupted run.
//
// Threading: main thread; completions run on the main loop.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "recovery/RecoveryStorage.h"

namespace rz {

struct BackupBatchEndpoint;

struct BackupRecoveryFactory {
  // 30 minutes of 24 kHz 16-bit mono audio.
  static constexpr int64_t kRecordingCapBytes = 86'400'000;

  using LoadConfiguration = std::function<std::optional<BackupBatchConfiguration>()>;
  using TextCompletion = std::function<void(std::optional<std::string> text, std::exception_ptr error)>;

  // The recovery of one speech-stream dictation, recording into an
  // encrypted file in `recordingDirectory`. `configuration` is the account
  // session at the start; `reload` is asked again when the recording is
  // transcribed, so a session that arrived meanwhile is used. The context's
  // feedback trace names the recording in the upload's dictation header.
  // When the file cannot be created the recording is kept in memory under
  // the same cap (logged as "capture_unavailable ... fallback=memory" and
  // "encrypted=false"): the recovery still transcribes the whole recording,
  // but nothing of it survives the process. A file that stops taking the
  // recording later (logged once as "phase=memory_fallback") carries on the
  // same way, from the context's stream audio and memory. The recovery is
  // timed on `clock` and hands its answers to `mainThread`; both outlive it.
  // The file is written through `files`.
  static std::shared_ptr<SupplementalDictationRecovering> make(
      const SupplementalRecoveryContext& context, const std::optional<BackupBatchConfiguration>& configuration,
      const std::filesystem::path& recordingDirectory, LoadConfiguration reload, const BackupBatchEndpoint& endpoint,
      const platform::Clock& clock, platform::TaskRunner& mainThread,
      platform::FileSystem& files = platform::posixFileSystem());

  // Runs `refresh` (it reads the stored session from its file) on a
  // background thread, then `load`; none fails as notConfigured before any
  // request. Otherwise uploads `audio` without a recording id. `completion`
  // runs once on the main loop, which `mainThread` runs tasks on. The
  // recovery and the upload are timed on `clock`; both outlive them.
  static void transcribeInterruptedRecording(std::vector<uint8_t> audio, std::function<void()> refresh,
                                             LoadConfiguration load, const BackupBatchEndpoint& endpoint,
                                             TextCompletion completion, const platform::Clock& clock,
                                             platform::TaskRunner& mainThread);
};

}  // namespace rz
