/*
 * Wraps message text, or a value built in code, as a shared read-only JSON value with its nesting
 * depth.
 */
#include "speechstream/ParsedMessage.h"

#include <algorithm>
#include <utility>

namespace rz {

std::shared_ptr<const ParsedMessage> ParsedMessage::parse(std::string_view text) {
  auto parsed = std::make_shared<ParsedMessage>();
  int deepest = 0;
  // Returning true keeps every element. Scalars count one deeper than their container, so [[1]]
  // gives 2 but [[]] gives 1.
  const auto measure = [&deepest](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    deepest = std::max(deepest, depth);
    return true;
  };
  parsed->value = nlohmann::json::parse(text.begin(), text.end(), measure, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up only as a discarded value.
  if (parsed->value.is_discarded()) return nullptr;
  parsed->depth = deepest;
  return parsed;
}

std::shared_ptr<const ParsedMessage> ParsedMessage::of(nlohmann::json value, int depth,
                                                        std::shared_ptr<const ParsedMessage> event) {
  auto parsed = std::make_shared<ParsedMessage>();
  parsed->value = std::move(value);
  parsed->depth = depth;
  parsed->event = std::move(event);
  return parsed;
}

}  // namespace rz
