#pragma once
// Fonts and text measurement of the drawing layer. The target platform's
// system font has no equal here: every font the designs name maps to one
// installed family (Pango through fontconfig, in the drawing module of
// drawing_backend.h, set up by the first measurement), so measured widths are real
// glyph advances, the same on every machine that installs the same font
// package (the README names; fontconfig is given its folder alone, no rule):
//   - the system font, at any weight: "DejaVu Sans" (regular and medium draw
//     the Book face, semibold and bold the Bold face);
//   - the monospaced system font and monospaced digits: "DejaVu Sans Mono".
// Sizes are points, drawn one point to one pixel at scale 1. Measurement
// uses unhinted metrics, so a width does not depend on the position or the
// output device, and grows in proportion to the size: every text is laid
// out at one size and scaled, so a size never asked for before loads no
// font.
//
// Thread safety: every function may be called from any thread (one lock
// guards the font machinery; results of recent measurements are kept).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rz::platform {

enum class FontWeight { regular, medium, semibold, bold };

struct Font {
  double pointSize = 13;
  FontWeight weight = FontWeight::regular;
  bool monospaced = false;
  bool operator==(const Font&) const = default;

  static Font system(double size, FontWeight weight = FontWeight::regular) { return {size, weight, false}; }
  static Font monospacedSystem(double size, FontWeight weight = FontWeight::regular) { return {size, weight, true}; }
};

struct TextMetrics {
  double width = 0;   // the advance of the whole text
  double height = 0;  // the line height (ascender + descender + leading)
  double ascender = 0;
  double descender = 0;  // positive, below the baseline
};

// The size of one line of `text` (line breaks are measured as drawn, one
// line each). A size below 0.1 points measures as 0.1; an empty text is 0
// wide and one line high.
TextMetrics measureText(std::string_view text, const Font& font);
inline double textWidth(std::string_view text, const Font& font) { return measureText(text, font).width; }

// For each grapheme cluster i of `text`, the width of its first i clusters
// (0 for the first), then the width of the whole text: clusters + 1 values.
std::vector<double> prefixWidths(std::string_view text, const Font& font);

// How many measurements have been answered from the kept results (tests
// and benchmarks read it).
std::size_t cachedMeasurementHits();
// How many measurements have been asked for, kept results included (tests
// read it to tell that something measured nothing).
std::size_t measurementsAsked();

}  // namespace rz::platform
