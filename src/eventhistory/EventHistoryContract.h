#pragma once
// The closed vocabulary of the event history: which categories, field keys
// and values a history event may carry. The collector and the desktop app
// read the same contract, so anything these tables do not list never leaves
// the process. Entries are compared exactly (case matters).
//
// Thread safety: every table is built once on first use (thread-safe static
// initialisation) and only read afterwards; any thread may call in.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace rz {

struct EventHistoryContract {
  using TextSet = std::unordered_set<std::string_view>;

  // Event categories; any other category is stored as "EventHistory".
  static const TextSet& categories();
  // Known message texts, each opening with its category in brackets; the
  // only values the field "detail" may hold.
  static const TextSet& descriptions();
  // The same texts in their listed order.
  static std::span<const std::string_view> descriptionList();
  // Keys whose values are free text, kept only when redaction leaves them
  // unchanged.
  static const TextSet& textFields();
  // Normalised JSON keys (lower case, ASCII letters and digits only) whose
  // values are always redacted.
  static const TextSet& sensitiveTextKeys();
  static const TextSet& uuidFields();
  static const TextSet& booleanFields();
  // Decimal numbers of at most 12 integer and 6 fraction digits.
  static const TextSet& numberFields();
  // Keys whose values come from `values()`.
  static const TextSet& enumFields();
  static const TextSet& values();
  // Keys with a value set of their own; such a key accepts only that set.
  static const std::unordered_map<std::string_view, TextSet>& fieldEnums();
  // Keys whose values are canonical non-negative integers up to the bound.
  static const std::unordered_map<std::string_view, int64_t>& boundedIntegers();
};

}  // namespace rz
