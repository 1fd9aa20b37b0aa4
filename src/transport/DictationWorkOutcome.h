#pragma once
// The verdict a finished dictation request reports to the service when it is
// cancelled: the user completed the dictation or discarded it. Written on
// the wire as its raw value.

#include <optional>
#include <string_view>

namespace rz {

enum class DictationWorkOutcome { completed, discarded };

constexpr std::string_view rawValue(DictationWorkOutcome outcome) {
  return outcome == DictationWorkOutcome::completed ? "completed" : "discarded";
}

// Any other raw text gives no value.
constexpr std::optional<DictationWorkOutcome> dictationWorkOutcome(std::string_view raw) {
  if (raw == "completed") return DictationWorkOutcome::completed;
  if (raw == "discarded") return DictationWorkOutcome::discarded;
  return std::nullopt;
}

}  // namespace rz
