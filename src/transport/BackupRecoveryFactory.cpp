#include "transport/BackupRecoveryFactory.h"

#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryRecordingFile.h"
#include "recovery/RecoveryRecordingWriter.h"
#include "transport/BackupBatchTranscription.h"
#include "transport/BackupRecoveryRecording.h"
#include "transport/PrimarySpeechBatchRecovery.h"

namespace rz {

namespace {

PrimarySpeechBatchRecovery::Transcribe uploading(BackupBatchConfiguration configuration, BackupBatchEndpoint endpoint,
                                                 std::optional<std::string> recordingID,
                                                 const platform::Clock& clock) {
  return [configuration = std::move(configuration), endpoint = std::move(endpoint),
          recordingID = std::move(recordingID), &clock](std::string pcm, std::string context,
                                                        platform::CancellationToken cancel) {
    return BackupBatchTranscription::transcribe(std::move(pcm), configuration, endpoint, recordingID,
                                                std::move(context), clock, std::move(cancel));
  };
}

}  // namespace

std::shared_ptr<SupplementalDictationRecovering> BackupRecoveryFactory::make(
    const SupplementalRecoveryContext& context, const std::optional<BackupBatchConfiguration>& configuration,
    const std::filesystem::path& recordingDirectory, LoadConfiguration reload, const BackupBatchEndpoint& endpoint,
    const platform::Clock& clock, platform::TaskRunner& mainThread, platform::FileSystem& files) {
  const std::optional<std::string> recordingID = context.feedbackTraceID;
  auto storageUnavailable = [&mainThread](const std::string&) {
    // The recording's thread only schedules the line.
    mainThread.post([] {
      Diagnostics::shared().recordWithRemoteReceipt("[DictationBackupRecovery] phase=storage_unavailable",
                                                    DiagnosticLevel::error, {}, true);
    });
  };
  std::shared_ptr<SnapshotRecoveryRecording> recording;
  bool encrypted = true;
  try {
    // A folder that stops taking the recording mid-dictation (a full disk)
    // must not cost the dictation either: the recording carries on from
    // memory, the part already written read back from the stream's own copy.
    const std::string session = std::to_string(context.sessionID);
    auto backup = std::make_shared<BackupRecoveryRecording>(
        context.streamAudio, kRecordingCapBytes, [session, &mainThread](int64_t streamBytes) {
          mainThread.post([session, streamBytes] {
            // The roads read the line's words; what the event history keeps
            // of them goes beside them in its contract's words.
            const std::string bytes = std::to_string(streamBytes);
            Diagnostics::shared().recordWithRemoteReceipt(
                "[DictationBackupRecovery] session=" + session +
                    " phase=memory_fallback reason=storage_unavailable streamBytes=" + bytes,
                DiagnosticLevel::warning,
                {{"reason", "storage_unavailable"}, {"outcome", "retained"}, {"bytes", bytes}}, true);
          });
        });
    std::weak_ptr<BackupRecoveryRecording> weak = backup;
    backup->attach(EncryptedRecoveryRecordingWriter::make(
        recordingDirectory, kRecordingCapBytes,
        [weak, storageUnavailable](const std::string& text) {
          storageUnavailable(text);
          if (auto backup = weak.lock()) backup->writerFailed();
        },
        mainThread, files));
    recording = std::move(backup);
  } catch (const EncryptedRecoveryRecordingError& error) {
    // A recovery folder that cannot take the file (read-only, full, not a
    // folder) must not cost the user the dictation: the recording is kept in
    // memory instead, the same canonical audio the stream's own journal
    // holds, so a stream that fails for good is still transcribed whole.
    // Neither outlives the process: the file's key lives only in this
    // process's memory, so a file left behind could not be read after a
    // restart either (the next launch removes it).
    Diagnostics::shared().recordWithRemoteReceipt(
        "[DictationBackupRecovery] session=" + std::to_string(context.sessionID) +
            " phase=capture_unavailable reason=" + EncryptedRecoveryRecordingError::name(error.kind()) +
            " fallback=memory",
        DiagnosticLevel::warning, {}, true);
    recording = std::make_shared<InMemoryRecoveryRecording>(kRecordingCapBytes, storageUnavailable, mainThread);
    encrypted = false;
  }
  PrimarySpeechBatchRecovery::Transcribe base;
  if (configuration) base = uploading(*configuration, endpoint, recordingID, clock);
  auto reloadTranscribe = [reload = std::move(reload), base, endpoint, recordingID,
                           &clock]() -> PrimarySpeechBatchRecovery::Transcribe {
    if (reload) {
      if (auto current = reload()) return uploading(*current, endpoint, recordingID, clock);
    }
    return base;
  };
  auto recovery = std::make_shared<PrimarySpeechBatchRecovery>(std::move(recording), context, base,
                                                               std::move(reloadTranscribe), clock, mainThread);
  Diagnostics::shared().recordWithRemoteReceipt(
      "[DictationBackupRecovery] session=" + std::to_string(context.sessionID) +
          " phase=capture_attached configured=" + (configuration ? "true" : "false") +
          " encrypted=" + (encrypted ? "true" : "false"),
      DiagnosticLevel::notice, {}, true);
  return recovery;
}

void BackupRecoveryFactory::transcribeInterruptedRecording(std::vector<uint8_t> audio, std::function<void()> refresh,
                                                           LoadConfiguration load,
                                                           const BackupBatchEndpoint& endpoint,
                                                           TextCompletion completion, const platform::Clock& clock,
                                                           platform::TaskRunner& mainThread) {
  auto run = [](std::vector<uint8_t> audio, std::function<void()> refresh, LoadConfiguration load,
                BackupBatchEndpoint endpoint, TextCompletion completion, const platform::Clock& clock,
                platform::TaskRunner& mainThread) -> platform::Task<void> {
    std::optional<std::string> text;
    std::exception_ptr error;
    try {
      // The stored session is read again from its file, off the main thread.
      std::optional<BackupBatchConfiguration> configuration;
      std::function<void(std::function<void()>)> resolve = [&](std::function<void()> done) {
        platform::BackgroundPool::detach(
            [&, done = std::move(done)] {
              if (refresh) refresh();
              if (load) configuration = load();
              mainThread.post(done);
            },
            platform::QualityOfService::utility);
      };
      co_await platform::awaitCallback(resolve);
      if (!configuration) throw BackupBatchTranscriptionError::notConfigured();
      std::string pcm(audio.begin(), audio.end());
      audio = {};
      text = co_await BackupBatchTranscription::transcribe(std::move(pcm), *configuration, std::move(endpoint),
                                                           std::nullopt, BackupBatchTranscription::kUnscopedContext,
                                                           clock);
    } catch (...) {
      error = std::current_exception();
    }
    if (completion) completion(std::move(text), error);
  };
  platform::spawnOnMain(
      run(std::move(audio), std::move(refresh), std::move(load), endpoint, std::move(completion), clock, mainThread));
}

}  // namespace rz
