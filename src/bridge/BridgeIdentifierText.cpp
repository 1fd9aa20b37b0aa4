/*
 * Decodes an identifier one UTF-8 scalar at a time and refuses it at the first one its shape does
 * not allow.
 */
#include "bridge/BridgeIdentifierText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace rz {

bool isBridgeIdentifierText(std::string_view text, const BridgeIdentifierShape& shape) {
  if (text.size() < shape.minimumBytes || text.size() > shape.maximumBytes) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) return false;
    // The ASCII test must come before the cast: U+202D would otherwise shrink to 0x2D and pass as
    // "-".
    if (scalar < 0x80 && shape.punctuation.find(static_cast<char>(scalar)) != std::string_view::npos) continue;
    if ((U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

}  // namespace rz
