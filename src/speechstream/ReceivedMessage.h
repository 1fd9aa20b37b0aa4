#pragma once
// One text message as a connection received it, with the JSON value a lower
// layer already read from it. Each layer that must look inside a message
// (the persistent connection's envelope, the relay's receipt test, the
// service connection's routing, the draft mirror) takes the value handed up
// instead of parsing the text again; a layer that finds none parses the
// text itself, exactly as it would have without it. The text always travels
// with the value: it is what the wire carried and what byte counts, bounds
// and logs are taken from.
//
// The value is opaque here (its definition, with nlohmann-json, is in
// ParsedMessage.h, included only where a value is read or made), and
// immutable once made, so it may be shared across threads without a lock.

#include <memory>
#include <string>

namespace rz {

struct ParsedMessage;

struct ReceivedMessage {
  std::string text;
  // The JSON value of `text`; none when nobody parsed it yet or it is not
  // JSON.
  std::shared_ptr<const ParsedMessage> parsed;
};

}  // namespace rz
