/*
 * Lays transcript lines out as a pool of labels and measures the result. draw grows the pool to
 * the line count, places and styles one label per line, and hides the surplus. The const methods
 * read those same labels back, so they report what the last draw left, with frames converted to
 * the content view. Heights run upward from the bottom edge, so the first line has the largest y.
 */
#include "ui/bubble/DevelopmentTranscriptRows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/drawing.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentTranscriptReveal.h"

namespace rz {

using platform::Color;
using platform::Rect;

DevelopmentTranscriptRows::DevelopmentTranscriptRows(platform::View& rows, platform::View& content,
                                                     const DevelopmentTranscriptReveal& reveal)
    : rows_(rows), content_(content), reveal_(reveal) {}

platform::TextField& DevelopmentTranscriptRows::ensureRow(std::size_t index) {
  while (labels_.size() <= index) {
    auto row = platform::TextField::labelWithString("", "transcriptRow");
    // Matches the 3 points draw adds to the width of rows that are not centred and subtracts when
    // it finds a right-aligned text's offset; change them together.
    row->trailingDrawingRoom = 3;
    rows_.addSubview(row);
    labels_.push_back(row);
  }
  return *labels_[index];
}

std::vector<platform::TextField::Run> DevelopmentTranscriptRows::lineRuns(const DevelopmentTranscriptLine& line,
                                                                          bool decoratesLatestWord) const {
  std::vector<platform::TextField::Run> runs;
  // Offset of the current word in the row's text, counting one space between words: words of 5 and
  // 3 units start at 0 and 6.
  std::size_t at = 0;
  const auto appearance = content_.effectiveAppearance();
  const bool dark = platform::isDark(appearance);
  for (std::size_t i = 0; i < line.words.size(); ++i) {
    if (i > 0) ++at;  // the space
    // The reveal counts words across the whole transcript, so the line's own index is shifted by
    // the index of its first word.
    const int index = line.startIndex + static_cast<int>(i);
    const std::size_t length = line.words[i].size();
    // Tested first, so a corrected word that is also the newest gets the wash and no underline.
    if (reveal_.correctedIndices().contains(index)) {
      runs.push_back({at, length, platform::labelColor(appearance),
                      platform::secondaryLabelColor(appearance).withAlpha(0.18), false, Color::black()});
    } else if (reveal_.pendingLatestWordIndex() == index && decoratesLatestWord) {
      runs.push_back({at, length, dark ? Color::white(0.8) : Color{0.2, 0.2, 0.2, 1}, std::nullopt, true,
                      platform::controlAccentColor()});
    }
    at += length;
  }
  return runs;
}

DevelopmentTranscriptRows::Drawn DevelopmentTranscriptRows::draw(const std::vector<DevelopmentTranscriptLine>& lines,
                                                                 const Style& style) {
  const double s = style.fontSize;
  const double rowHeight = DevelopmentTranscriptLayout::rowHeight(s);
  const double pitch = DevelopmentTranscriptLayout::rowPitch(s, style.lineHeightPercent);
  for (std::size_t index = 0; index < lines.size(); ++index) ensureRow(index);
  Drawn drawn;
  drawn.minimumRightClearance = std::numeric_limits<double>::max();
  // Empty rows above the first line: 3 reserved rows and one line give 2, and more lines than
  // reserved rows give 0.
  const int blank = style.centersSingleLine ? 0 : std::max(style.reservedRows - static_cast<int>(lines.size()), 0);
  const Rect rows = rows_.bounds();
  const auto alignment = style.alignment;
  for (std::size_t index = 0; index < labels_.size(); ++index) {
    auto& row = *labels_[index];
    if (index >= lines.size()) {
      row.hidden = true;
      row.text.clear();
      continue;
    }
    const auto& line = lines[index];
    row.hidden = false;
    row.alignment = alignment;
    row.font = platform::Font::system(std::max(line.fitScale * s, 0.1), platform::FontWeight::semibold);
    // With height 100, row height 20, pitch 24 and one blank row, the lines land at 56, 32 and so
    // on. Centring ignores the index, so it suits one line only.
    const double y = style.centersSingleLine ? std::max((rows.size.height - rowHeight) / 2, 0.0)
                                             : rows.size.height - rowHeight - pitch * (static_cast<double>(index) + blank);
    row.frame = {{12, y}, {rows.size.width - 24 + (alignment == platform::TextAlignment::center ? 0 : 3), rowHeight}};
    row.text = line.text();
    row.runs = lineRuns(line, style.decoratesLatestWord);
    row.setNeedsDisplay();
    const double t = platform::textWidth(row.text, row.font);
    // Where the text begins inside its row. For rows 200 wide and text 100 wide, right alignment
    // gives a 179 frame, an offset of 76 and a clearance of 12; centring gives 176, 38 and 50.
    const double o = alignment == platform::TextAlignment::center ? (row.frame.size.width - t) / 2
                     : alignment == platform::TextAlignment::right ? row.frame.size.width - 3 - t
                                                                   : 0;
    drawn.minimumRightClearance = std::min(drawn.minimumRightClearance, rows.size.width - row.frame.minX() - o - t);
    drawn.wordCount += static_cast<int>(line.words.size());
  }
  // Replaces the starting maximum, which no line has lowered.
  if (lines.empty()) {
    drawn.minimumRightClearance = 0;
    return drawn;
  }
  drawn.rowsBounds = rows;
  drawn.lastLineWordCount = static_cast<int>(lines.back().words.size());
  drawn.lastLineMeasuredWidth = lines.back().measuredWidth;
  // The pool may hold hidden labels past the last line, so labels_.back() could be the wrong row.
  drawn.lastRowFrame = labels_[lines.size() - 1]->frame;
  return drawn;
}

std::vector<Rect> DevelopmentTranscriptRows::glyphFrames() const {
  std::vector<Rect> frames;
  for (const auto& row : labels_) {
    if (row->hidden) continue;
    frames.push_back(row->convertRect(row->textRect(), &content_));
  }
  return frames;
}

std::string DevelopmentTranscriptRows::visibleText() const {
  std::string text;
  for (const auto& row : labels_) {
    if (row->hidden || row->text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += row->text;
  }
  return text;
}

bool DevelopmentTranscriptRows::latestWordDecorated() const {
  for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
    const auto& row = **it;
    if (row.hidden || row.text.empty()) continue;
    // The underlined run must also reach the end of the text; an underline on an earlier word does
    // not count.
    return !row.runs.empty() && row.runs.back().underline &&
           row.runs.back().start + row.runs.back().length == row.text.size();
  }
  return false;
}

DevelopmentTranscriptRows::GlyphPadding DevelopmentTranscriptRows::glyphPadding() const {
  const auto frames = glyphFrames();
  // A frame here means some label is not hidden, so shown below has a front and a back.
  if (frames.empty()) return {};
  double minX = frames.front().minX(), maxX = frames.front().maxX();
  for (const auto& f : frames) {
    minX = std::min(minX, f.minX());
    maxX = std::max(maxX, f.minX() + std::ceil(f.size.width));
  }
  std::vector<Rect> shown;
  for (const auto& row : labels_) {
    if (!row->hidden) shown.push_back(row->convertRect(row->bounds(), &content_));
  }
  const Rect content = content_.bounds();
  // Left and right come from the text itself, top and bottom from the full row bounds of the first
  // and last shown labels.
  return {minX, content.maxX() - maxX, content.maxY() - shown.front().maxY(), shown.back().minY()};
}

}  // namespace rz
