#pragma once
// Whether a cursor is the text (I-beam) cursor: by identity, or by an equal
// image and hot spot (applications draw their own copies of it).

#include "platform/cursor.h"

namespace rz {

struct CursorClassifier {
  static bool isTextCursor(const platform::Cursor& cursor);
};

}  // namespace rz
