/*
 * Breaks a bubble's words into lines by measured width and derives the bubble's size from the
 * result. `make` first fixes the usable line width, then grows one run of words at a time and
 * closes it when the next word no longer fits. The closed runs become lines with a fit scale, the
 * last of them become the visible ones, and width and height follow from those. Nothing is kept
 * between calls, so equal inputs and equal fonts give an equal layout.
 */
#include "ui/bubble/DevelopmentTranscriptLayout.h"

#include <algorithm>
#include <cmath>

#include "platform/text_layout.h"

namespace rz {

double DevelopmentTranscriptAppearance::measuredWidth(const std::string& text, double fontSize) {
  // NaN or an infinite size falls back to 0.1, as zero and negative sizes do, so the font is never
  // asked for an unusable size.
  const double size = std::isfinite(fontSize) ? std::max(fontSize, 0.1) : 0.1;
  return platform::textWidth(text, platform::Font::system(size, platform::FontWeight::semibold));
}

std::string DevelopmentTranscriptLine::text() const {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

const char* rawText(DevelopmentTranscriptWrappingMode mode) {
  return mode == DevelopmentTranscriptWrappingMode::forward ? "forward" : "upward_reflow";
}

// `low` moves only to a scale that was measured to fit, so the result errs on the small side by at
// most about 0.000004. A text that fits at every scale ends just below 1, not at 1.
double DevelopmentTranscriptLayout::fittedScale(const std::string& text, double fontSize, double maximumWidth) {
  double low = 0.001, high = 1;
  for (int i = 0; i < 18; ++i) {
    const double mid = (low + high) / 2;
    if (DevelopmentTranscriptAppearance::measuredWidth(text, mid * fontSize) <= maximumWidth) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

double DevelopmentTranscriptLayout::rowHeight(double fontSize) { return std::ceil(fontSize * 1.45); }

// The pitch never drops below the row height, so rows cannot overlap. At size 16 a row is
// ceil(23.2) = 24; 170 percent gives ceil(27.2) = 28, while 100 percent gives 16 and is raised to
// 24.
double DevelopmentTranscriptLayout::rowPitch(double fontSize, int lineHeightPercent) {
  return std::max(rowHeight(fontSize), std::ceil(lineHeightPercent * fontSize / 100));
}

namespace {

double clampTo(double value, double low, double high) {
  // `std::clamp` would hand NaN back, since every comparison with it is false.
  if (std::isnan(value)) return low;
  return std::clamp(value, low, high);
}

}  // namespace

DevelopmentTranscriptLayout DevelopmentTranscriptLayout::make(
    const std::vector<std::string>& words, double fontSize, double lineWidth, int lineHeightPercent,
    int activeLineCount, int minimumCompactLineCount, bool isExpanded, DevelopmentTranscriptWrappingMode wrappingMode,
    double maximumAvailableBubbleWidth, double minimumRetainedBubbleWidth,
    const std::function<double(const std::string&)>& measureWord) {
  const double available = clampTo(maximumAvailableBubbleWidth, 1, 600);
  // The 32 is the room the bubble adds around its text: with 320 available, a line gets at most
  // 288.
  const double W = std::min(clampTo(lineWidth, 1, 540), std::max(available - 32, 1.0));
  const double space = std::max(std::ceil(0.36 * fontSize), 5.0);

  // Widths grow one word at a time: each candidate is measured once, as the
  // run so far plus a word, so a line costs what its words cost.
  auto joinedWidth = [&](const std::vector<std::string>& run) {
    std::string text;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (i > 0) text += ' ';
      text += run[i];
    }
    return DevelopmentTranscriptAppearance::measuredWidth(text, fontSize);
  };
  auto runWidth = [&](const std::vector<std::string>& run) {
    if (!measureWord) return joinedWidth(run);
    double width = 0;
    for (std::size_t i = 0; i < run.size(); ++i) width += measureWord(run[i]) + (i > 0 ? space : 0);
    return width;
  };

  DevelopmentTranscriptLayout layout;
  struct Run {
    int start = 0;
    std::vector<std::string> words;
    double width = 0;
  };
  std::vector<Run> closed;
  Run current;
  const int count = static_cast<int>(words.size());
  const bool forward = wrappingMode == DevelopmentTranscriptWrappingMode::forward;
  // Forward fills lines from the first word on; upward reflow from the last
  // word back, so the newest line is the full one.
  for (int step = 0; step < count; ++step) {
    const int i = forward ? step : count - 1 - step;
    std::vector<std::string> candidate = current.words;
    if (forward) {
      candidate.push_back(words[i]);
    } else {
      candidate.insert(candidate.begin(), words[i]);
    }
    const double width = runWidth(candidate);
    // An empty run takes its word whatever the width, so no line is empty and the loop always
    // advances; a word that is too wide is scaled down later.
    if (current.words.empty() || width <= W) {
      // Going forward, the first word fixes the start; in upward reflow each word put in front
      // becomes the new start.
      if (!forward || current.words.empty()) current.start = i;
      current.words = std::move(candidate);
      current.width = width;
    } else {
      closed.push_back(std::move(current));
      current = Run{i, {words[i]}, runWidth({words[i]})};
    }
  }
  if (!current.words.empty()) closed.push_back(std::move(current));
  if (!forward) std::reverse(closed.begin(), closed.end());

  for (auto& run : closed) {
    // For widths below 1 the division is avoided and the scale is 1, as W is at least 1.
    double scale = run.width >= 1 ? std::min(W / run.width, 1.0) : std::min(W, 1.0);
    // The plain ratio assumes that width grows evenly with size. Real font widths need not, so the
    // scale is searched by measuring.
    if (!measureWord && scale < 1) {
      std::string text;
      for (std::size_t i = 0; i < run.words.size(); ++i) text += (i > 0 ? " " : "") + run.words[i];
      scale = fittedScale(text, fontSize, W);
    }
    layout.lines.push_back({run.start, std::move(run.words), run.width, scale});
  }

  const std::size_t shown = isExpanded ? layout.lines.size()
                                       : std::min<std::size_t>(layout.lines.size(), std::max(activeLineCount, 1));
  layout.visibleLines.assign(layout.lines.end() - static_cast<std::ptrdiff_t>(shown), layout.lines.end());

  double content = 0;
  for (const auto& line : layout.visibleLines) content = std::max(content, line.measuredWidth);
  // Line widths are stored unscaled, so an overwide line is capped here at the width it has once
  // scaled.
  content = layout.visibleLines.empty() ? 0 : std::min(W, content);
  const double widest = std::min(W + 32, available);
  const double floor = words.empty() ? std::min(available, 112.0) : std::min(available, 32.0);
  const double retained = std::isfinite(minimumRetainedBubbleWidth) ? minimumRetainedBubbleWidth : 0;
  // Content of 150.4 asks for 151 + 32 = 183; a retained width of 200 wins over that, and `widest`
  // limits both.
  layout.bubbleWidth = std::min(std::max({std::min(widest, retained), std::ceil(content) + 32, floor}), widest);

  const int visible = static_cast<int>(layout.visibleLines.size());
  // A compact bubble keeps room for its minimum line count even while fewer lines exist.
  layout.reservedVisibleLineCount = std::max(1, isExpanded ? visible : std::max(visible, minimumCompactLineCount));
  const double row = rowHeight(fontSize);
  const double pitch = rowPitch(fontSize, lineHeightPercent);
  const bool someHidden = layout.visibleLines.size() < layout.lines.size();
  // Size 16 at 170 percent with three reserved rows gives 24 + 14 + 14 + 2 × 28 = 108, or 125 when
  // earlier lines are hidden.
  layout.bubbleHeight = row + 14 + (someHidden ? 31 : 14) + pitch * (layout.reservedVisibleLineCount - 1);
  return layout;
}

}  // namespace rz
