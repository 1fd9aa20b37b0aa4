#pragma once
// The white-space separated pieces of a text, one at a time: the pieces of
// `whiteSpaceSeparatedPieces` (platform/text.h) handed to `visit` in order,
// for callers that only look at each, since a long text's list of pieces is
// as large as the text. Any thread.

#include <functional>
#include <string_view>

namespace rz::platform {

void forEachWhiteSpaceSeparatedPiece(std::string_view text, const std::function<void(std::string_view)>& visit);

}  // namespace rz::platform
