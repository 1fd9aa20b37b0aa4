#pragma once
// The last use of a dictation request's socket: when a request ends
// normally, the service that announced diagnostics gets this recording's
// event-history file over the same, already trusted socket, as a short
// "diagnostics." exchange of acknowledged base64 chunks, before the request
// is torn down. A 3-second guard bounds the whole drain, so a silent
// service never holds the next dictation.
//
// The server dictation connection decides, under its own lock, whether a
// drain starts (not cancelled, no drain yet, end of stream forwarded,
// diagnostics announced); it then calls `DictationDiagnosticsDrain::start`.
// Its `sendDiagnosticFile` is `DictationDiagnosticsDrain::uploadFile` over
// its relay connection and its diagnostics frame queue.
//
// Threading: everything here may be called from any thread. The history
// calls the socket transport from its own upload context; the guard runs on
// the scheduler the connection hands over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "eventhistory/HistoryUploadTransport.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "transport/DictationDeliveryGate.h"

namespace rz {

class DictationFrameQueue;
class UnifiedEventHistory;

// What a drain needs of the connection whose socket it uses.
class DictationDiagnosticsSocket {
 public:
  virtual ~DictationDiagnosticsSocket() = default;
  // Teardown without drain. Any thread, any number of times.
  virtual void cancelImmediately() = 0;
  // Uploads one local file over the socket; the receipt and its status.
  [[nodiscard]] virtual platform::Task<HistoryUploadReply> sendDiagnosticFile(
      std::filesystem::path file) = 0;
};

namespace DictationDiagnosticsDrain {

// File bytes per chunk (65,536 characters of base64).
inline constexpr std::size_t kChunkBytes = 49'152;
// The longest a drain keeps a request's socket after `cancel`.
inline constexpr platform::Duration kGuard = std::chrono::seconds(3);
// The status of a receipt that carries no integer "status".
inline constexpr int64_t kReceiptWithoutStatus = 503;

// Uploads `file`: "diagnostics.begin" answered by "diagnostics.ready", one
// "diagnostics.chunk" at a time each answered by its "diagnostics.chunk_ack",
// then "diagnostics.end" answered by "diagnostics.receipt". `send` sends one
// text on the request; `replies` is the queue that holds the service's
// "diagnostics." frames, exactly one consumed per expected reply. Returns
// the receipt as compact JSON and its status. Throws the send's or the
// queue's error, the file's std::system_error, or a platform URL error
// `badServerResponse` for any other reply or a wrong chunk index.
[[nodiscard]] platform::Task<HistoryUploadReply> uploadFile(
    std::filesystem::path file, std::function<platform::Task<void>(std::string)> send,
    std::shared_ptr<DictationFrameQueue> replies);

// Runs a drain the connection has decided to start: without a history it
// tears down at once; otherwise it makes the request diagnostics-only
// (`yieldDiagnosticChannel`, may be empty), asks the history to checkpoint
// through a new socket transport for `connection`, tearing down when the
// history is done, and tears down after `kGuard` on `scheduler` (which
// outlives the guard) whatever happened.
void start(std::shared_ptr<DictationDiagnosticsSocket> connection,
           std::shared_ptr<UnifiedEventHistory> history,
           std::function<void()> yieldDiagnosticChannel, platform::Scheduler& scheduler);

// The connection's socket presented to the history as an uploader: files go
// through `sendDiagnosticFile`; in-memory bodies are refused with a URL
// error `unsupportedURL`; `cancel` and `setSuspended(true)` tear down.
std::shared_ptr<HistoryUploadTransport> socketTransport(
    std::shared_ptr<DictationDiagnosticsSocket> connection);

}  // namespace DictationDiagnosticsDrain

}  // namespace rz
