#pragma once
// The speech bubble's transcript text: one label a line in the bubble's rows
// container, made as lines first need them and kept for the life of the
// bubble, each line's words coloured as the reveal marks them (a word the
// provider just changed on a soft wash, the newest word underlined while it
// settles), and the measures of what was drawn that the bubble's log lines
// and receipts report. Which words show is the reveal's; where the bubble
// stands and how large it is, the bubble's.
//
// Thread safety: main thread only (the labels are the desktop's views).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/controls.h"
#include "platform/views.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"

namespace rz {

class DevelopmentTranscriptReveal;

class DevelopmentTranscriptRows {
 public:
  // How one draw sets the lines.
  struct Style {
    double fontSize = 0;
    int lineHeightPercent = 100;
    platform::TextAlignment alignment = platform::TextAlignment::right;
    // Rows kept free above the lines (the compact bubble's reserved rows).
    int reservedRows = 1;
    // A single line stands in the middle of the rows instead of at the foot.
    bool centersSingleLine = false;
    // The reveal's newest word is underlined (a live session only).
    bool decoratesLatestWord = false;
  };

  // What one draw measured.
  struct Drawn {
    int wordCount = 0;
    int lastLineWordCount = 0;
    double lastLineMeasuredWidth = 0;
    // The least room between a line's text and the rows' right edge; 0
    // without lines.
    double minimumRightClearance = 0;
    platform::Rect lastRowFrame;
    // The rows container's bounds; empty without lines.
    platform::Rect rowsBounds;
  };

  // Room between the shown text and the content view's edges.
  struct GlyphPadding {
    double left = 0, right = 0, top = 0, bottom = 0;
  };

  // `rows` holds the labels; `content` is the view frames are reported in.
  // All three outlive this.
  DevelopmentTranscriptRows(platform::View& rows, platform::View& content, const DevelopmentTranscriptReveal& reveal);
  DevelopmentTranscriptRows(const DevelopmentTranscriptRows&) = delete;
  DevelopmentTranscriptRows& operator=(const DevelopmentTranscriptRows&) = delete;

  // Sets `lines` into the rows container as it is now framed, newest at the
  // foot; labels beyond them are hidden and emptied.
  Drawn draw(const std::vector<DevelopmentTranscriptLine>& lines, const Style& style);

  const std::vector<std::shared_ptr<platform::TextField>>& labels() const { return labels_; }
  // Where each shown row's text lies, in the content view's coordinates.
  std::vector<platform::Rect> glyphFrames() const;
  // The shown rows' texts, one space between rows.
  std::string visibleText() const;
  // Whether the last shown row ends in the underlined newest word.
  bool latestWordDecorated() const;
  // Zero while no row shows.
  GlyphPadding glyphPadding() const;

 private:
  platform::TextField& ensureRow(std::size_t index);
  std::vector<platform::TextField::Run> lineRuns(const DevelopmentTranscriptLine& line, bool decoratesLatestWord) const;

  platform::View& rows_;
  platform::View& content_;
  const DevelopmentTranscriptReveal& reveal_;
  std::vector<std::shared_ptr<platform::TextField>> labels_;
};

}  // namespace rz
