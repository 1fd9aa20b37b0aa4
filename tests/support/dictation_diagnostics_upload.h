#pragma once
// The loopback dictation service's side of the diagnostics upload that ends
// a request: answers "diagnostics.begin" with "diagnostics.ready", each
// "diagnostics.chunk" with its "diagnostics.chunk_ack", and
// "diagnostics.end" with a "diagnostics.receipt"; or stays silent, as a
// service that never answers. Plug `handle` into a script's `onRequest`.
//
// Threading: `handle` runs on the service's connection threads; the
// accessors may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/dictation_service.h"
#include "support/sanitizer_room.h"

namespace rz::test {

struct DiagnosticsUploadScript {
  // False: read everything, answer nothing.
  bool answer = true;
  // The "status" of the receipt; none sends a receipt without one.
  std::optional<int64_t> receiptStatus = 200;
  // The index acknowledged for a chunk (the chunk's own by default).
  std::function<int64_t(int64_t)> acknowledgedIndex;
};

class DiagnosticsUploadReceiver {
 public:
  explicit DiagnosticsUploadReceiver(DiagnosticsUploadScript script = {}) : script_(std::move(script)) {}

  // Handles a request's inner message when it belongs to the upload; false
  // for every other event.
  bool handle(DictationServiceConnection& connection, const DictationRequestEvent& event);

  // The inner "type" of every upload message, in arrival order.
  std::vector<std::string> types() const;
  // The chunk indexes in arrival order.
  std::vector<int64_t> indexes() const;
  // The bytes of the chunks, decoded and joined.
  std::string bytes() const;
  bool ended() const;
  bool waitForTypes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) const;

 private:
  const DiagnosticsUploadScript script_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> types_;
  std::vector<int64_t> indexes_;
  std::string bytes_;
};

}  // namespace rz::test
