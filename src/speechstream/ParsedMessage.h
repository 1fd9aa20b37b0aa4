#pragma once
// The JSON value of a received message (see ReceivedMessage.h). Included only
// by the files that read or make one.
//
// Any thread: a value is never changed after it is made.

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

namespace rz {

struct ParsedMessage {
  nlohmann::json value;
  // The deepest nesting the parser met, as its callback counts it, so that a
  // reader with a nesting bound (the draft records) applies it without
  // walking the value.
  int depth = 0;
  // For a mirror copy of a provider event, which carries the event as JSON
  // text in a string member: that event's value. None otherwise.
  std::shared_ptr<const ParsedMessage> event;

  // The value of `text`, or none when it is not JSON. Never throws for bad
  // input.
  static std::shared_ptr<const ParsedMessage> parse(std::string_view text);
  // A value made in code, with the depth the parser would have counted for
  // it (the maker knows its shape).
  static std::shared_ptr<const ParsedMessage> of(nlohmann::json value, int depth,
                                                 std::shared_ptr<const ParsedMessage> event = nullptr);
};

}  // namespace rz
