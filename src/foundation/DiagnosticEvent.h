#pragma once
// The diagnostic record: one flat value per diagnostic message, encoded as one
// JSON object with exactly eight keys.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace rz {

enum class DiagnosticLevel { debug, info, notice, warning, error };

const char* rawText(DiagnosticLevel level);
int rank(DiagnosticLevel level);
// Nothing for any text but the five raw texts.
std::optional<DiagnosticLevel> diagnosticLevelFromText(const std::string& text);

using DiagnosticMetadata = std::map<std::string, std::string>;

struct DiagnosticEvent {
  int64_t schemaVersion = 1;
  std::string timestamp;  // see formatDiagnosticTimestamp
  std::string sessionID;
  int32_t processID = 0;
  DiagnosticLevel level = DiagnosticLevel::notice;
  std::string category;
  std::string message;
  DiagnosticMetadata metadata;

  bool operator==(const DiagnosticEvent&) const = default;
};

// Whether JSON writes `text` as it is between its quotes: printable ASCII
// other than the quote and the backslash. Such texts (stamps, ids, keys,
// most messages) skip the serializer; any other text goes through it.
bool isPlainJSONText(std::string_view text);

// Compact JSON, one object, no trailing line feed.
std::string encodeDiagnosticEvent(const DiagnosticEvent& event);

// Encodes records one after another onto the end of one text, each exactly
// as `encodeDiagnosticEvent` does: a batch of records becomes one text with
// no allocation of its own per record. `text` must outlive the encoder.
// Thread: whichever owns `text`.
class DiagnosticEventEncoder {
 public:
  explicit DiagnosticEventEncoder(std::string& text);
  ~DiagnosticEventEncoder();
  DiagnosticEventEncoder(const DiagnosticEventEncoder&) = delete;
  DiagnosticEventEncoder& operator=(const DiagnosticEventEncoder&) = delete;

  // Appends the record; if encoding fails, `text` is left as it was.
  void append(const DiagnosticEvent& event);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Requires all eight keys with their types and a known level; nothing otherwise.
std::optional<DiagnosticEvent> decodeDiagnosticEvent(const std::string& json);

// "2026-01-02T03:04:05.678Z": UTC, three-digit fraction of seconds.
std::string formatDiagnosticTimestamp(platform::WallTime time);

}  // namespace rz
