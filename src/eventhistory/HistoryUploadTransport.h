#pragma once
// How the event history hands a sealed history file to whoever uploads it.
// The history calls these from its own upload context; an uploader answers
// with the reply's bytes and status, or throws what went wrong.
//
// Threading: `cancel` and `setSuspended` may be called from any thread while
// an upload is in flight.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/task.h"

namespace rz {

struct HistoryUploadReply {
  std::string data;    // the reply's bytes
  int64_t status = 0;  // an HTTP-like status
};

class HistoryUploadTransport {
 public:
  virtual ~HistoryUploadTransport() = default;
  // An in-memory body to `destination`.
  [[nodiscard]] virtual platform::Task<HistoryUploadReply> send(std::string body,
                                                                std::string destination) = 0;
  // A sealed history file to `destination`.
  [[nodiscard]] virtual platform::Task<HistoryUploadReply> sendFile(std::filesystem::path file,
                                                                    std::string destination) = 0;
  // Abandons any upload in flight.
  virtual void cancel() = 0;
  // True while dictation is under way: uploads should yield.
  virtual void setSuspended(bool suspended) = 0;
};

}  // namespace rz
