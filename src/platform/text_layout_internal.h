#pragma once
// Pango set-up shared by text measurement and drawing (platform/ only; the
// one header that names Pango, included by .cpp files alone).

#include <pango/pangocairo.h>

#include <string_view>

#include "platform/text_layout.h"

namespace rz::platform::text_internal {

double clampedSize(double size);
// A new description of the font's family, weight and absolute size.
PangoFontDescription* describe(const Font& font);
// Unhinted metrics, 72 dots per inch (one point, one pixel), unrounded
// glyph positions.
void configure(PangoContext* context);
// One layout of `text` (invalid UTF-8 replaced) in `font`.
PangoLayout* makeLayout(PangoContext* context, std::string_view text, const Font& font);

}  // namespace rz::platform::text_internal
