/*
 * Plays the receiving end of a diagnostics upload: a message handler records each upload message's
 * type, chunk index and decoded bytes, then builds the scripted reply. Records are written under
 * one mutex, and waking waiters and sending the reply come after its release. The accessors copy
 * under the same mutex, so a test can look or wait while connection threads go on recording.
 */
#include "support/dictation_diagnostics_upload.h"

#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace rz::test {

using Json = nlohmann::json;

bool DiagnosticsUploadReceiver::handle(DictationServiceConnection& connection,
                                       const DictationRequestEvent& event) {
  if (event.kind != DictationRequestEvent::Kind::message) return false;
  // With exceptions off, broken JSON parses to a discarded value, which is no object and so leaves
  // at the next check as not handled.
  const Json inner = Json::parse(event.payload, nullptr, false);
  if (!inner.is_object() || !inner.contains("type") || !inner["type"].is_string()) return false;
  const std::string type = inner["type"].get<std::string>();
  if (type.rfind("diagnostics.", 0) != 0) return false;

  std::optional<Json> reply;
  {
    std::lock_guard<std::mutex> guard(lock_);
    types_.push_back(type);
    if (type == "diagnostics.begin") {
      reply = Json{{"type", "diagnostics.ready"}};
    } else if (type == "diagnostics.chunk") {
      // A chunk without an index is recorded as -1.
      const int64_t index = inner.value("index", int64_t{-1});
      indexes_.push_back(index);
      // Data that does not decode adds no bytes, but the chunk is still recorded and acknowledged.
      if (auto decoded = platform::base64Decode(inner.value("data", std::string())))
        bytes_.append(decoded->begin(), decoded->end());
      const int64_t acked = script_.acknowledgedIndex ? script_.acknowledgedIndex(index) : index;
      reply = Json{{"type", "diagnostics.chunk_ack"}, {"index", acked}};
    } else if (type == "diagnostics.end") {
      reply = Json{{"type", "diagnostics.receipt"}};
      if (script_.receiptStatus) (*reply)["status"] = *script_.receiptStatus;
    }
  }
  changed_.notify_all();
  if (reply && script_.answer) connection.message(event.requestID, reply->dump());
  return true;
}

std::vector<std::string> DiagnosticsUploadReceiver::types() const {
  std::lock_guard<std::mutex> guard(lock_);
  return types_;
}
std::vector<int64_t> DiagnosticsUploadReceiver::indexes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return indexes_;
}
std::string DiagnosticsUploadReceiver::bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}
bool DiagnosticsUploadReceiver::ended() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Looks at the latest message alone: another upload message after the end makes this false
  // again.
  return !types_.empty() && types_.back() == "diagnostics.end";
}
bool DiagnosticsUploadReceiver::waitForTypes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  // The condition is tested before sleeping, so messages that came earlier count.
  return changed_.wait_for(guard, timeout, [&] { return types_.size() >= count; });
}

}  // namespace rz::test
