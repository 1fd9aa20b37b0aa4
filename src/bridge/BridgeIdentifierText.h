#pragma once
// The one rule for identifiers a parent app hands the bridge (a request's
// id, the shell session id): UTF-8 text whose every scalar is a letter, mark
// or number of any script, or one of the few punctuation characters that
// identifier allows, within a byte length. Text that is not valid UTF-8 is
// refused.
//
// Pure; any thread.

#include <cstddef>
#include <string_view>

namespace rz {

struct BridgeIdentifierShape {
  std::size_t minimumBytes;
  std::size_t maximumBytes;
  // ASCII characters allowed besides letters, marks and numbers.
  std::string_view punctuation;
};

bool isBridgeIdentifierText(std::string_view text, const BridgeIdentifierShape& shape);

}  // namespace rz
