#pragma once
// The identity of the text field a dictation went into, as far as it could be
// read. Every field is optional: a field of an application that tells little
// is still a field. Filled by the target model; coordination keeps it.
//
// Thread safety: a plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/views.h"

namespace rz {

struct DictationFieldIdentity {
  std::optional<int32_t> processIdentifier;
  std::optional<std::string> bundleIdentifier;
  std::optional<uint64_t> windowIdentity;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> accessibilityIdentifier;
  std::optional<std::string> domIdentifier;
  std::optional<platform::Rect> frame;  // AppKit coordinates

  bool operator==(const DictationFieldIdentity&) const = default;
};

// The characters around a field's selection, which the insertion formatter
// reads to decide on spacing and capitals.
struct TranscriptInsertionBoundaryContext {
  enum class Source { fullValue, parameterizedRange, unavailable };
  std::optional<std::string> textBeforeSelection;
  std::optional<std::string> selectedBoundaryText;
  std::optional<std::string> textAfterSelection;
  std::optional<bool> isAtDocumentEnd;
  Source source = Source::unavailable;
  bool operator==(const TranscriptInsertionBoundaryContext&) const = default;
};

const char* rawText(TranscriptInsertionBoundaryContext::Source source);

}  // namespace rz
