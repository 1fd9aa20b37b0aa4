#pragma once
// How the speech bubble breaks its words into lines and how large it
// becomes, and the measuring rules under it: the semibold system font's
// width of a text (through the drawing layer's fonts) and the largest scale
// at which a text fits a width. Pure functions of their inputs.
//
// Thread safety: any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rz {

struct DevelopmentTranscriptAppearance {
  // The width of `text` in the semibold system font of max(size, 0.1).
  static double measuredWidth(const std::string& text, double fontSize);
};

struct DevelopmentTranscriptLine {
  int startIndex = 0;
  std::vector<std::string> words;
  double measuredWidth = 0;
  double fitScale = 1;
  bool operator==(const DevelopmentTranscriptLine&) const = default;
  std::string text() const;
};

enum class DevelopmentTranscriptWrappingMode { forward, upwardReflow };
const char* rawText(DevelopmentTranscriptWrappingMode mode);  // "forward", "upward_reflow"

struct DevelopmentTranscriptLayout {
  std::vector<DevelopmentTranscriptLine> lines;
  std::vector<DevelopmentTranscriptLine> visibleLines;
  double bubbleWidth = 0;
  double bubbleHeight = 0;
  int reservedVisibleLineCount = 1;

  // Lines of at most the line width (clamped to 1…540, and to the room
  // less 32), the newest `activeLineCount` visible unless expanded, and the
  // bubble's size (never narrower than the retained width allows, never
  // wider than the room). `measureWord`, when given, measures words one by
  // one and a space as max(ceil(0.36 × size), 5).
  static DevelopmentTranscriptLayout make(const std::vector<std::string>& words, double fontSize, double lineWidth,
                                          int lineHeightPercent, int activeLineCount, int minimumCompactLineCount,
                                          bool isExpanded, DevelopmentTranscriptWrappingMode wrappingMode,
                                          double maximumAvailableBubbleWidth, double minimumRetainedBubbleWidth,
                                          const std::function<double(const std::string&)>& measureWord = nullptr);

  // The largest scale in (0, 1] at which `text` fits `maximumWidth`: 18
  // halvings between 0.001 and 1 (0.001 when nothing fits).
  static double fittedScale(const std::string& text, double fontSize, double maximumWidth);

  // ceil(size × 1.45) and max(that, ceil(percent × size / 100)).
  static double rowHeight(double fontSize);
  static double rowPitch(double fontSize, int lineHeightPercent);
};

}  // namespace rz
