#include "accessibility/CursorClassifier.h"

namespace rz {

bool CursorClassifier::isTextCursor(const platform::Cursor& cursor) {
  for (const auto& textCursor : {platform::Cursor::iBeam(), platform::Cursor::iBeamForVerticalLayout()}) {
    if (cursor.identity == textCursor.identity) return true;
    if (cursor.imageDigest == textCursor.imageDigest && cursor.hotSpot == textCursor.hotSpot) return true;
  }
  return false;
}

}  // namespace rz
