// The speech bubble's side of the live transcript: the provider's words
// taken in (and refused while hidden), handed to the reveal that paces them,
// and the line each render that showed them at once leaves in the log.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {

using Phase = DevelopmentStreamingBubbleController::PresentationPhase;

namespace {

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

// The leading space lets fields be appended one after another, as in " final=true". Text must
// arrive as std::string, because a bare literal would choose the bool overload, and a plain int
// needs a cast to int64_t to avoid an ambiguous call.
std::string key(const char* name, const std::string& value) { return std::string(" ") + name + "=" + value; }
std::string key(const char* name, int64_t value) { return key(name, std::to_string(value)); }
std::string key(const char* name, bool value) { return key(name, std::string(value ? "true" : "false")); }

// Copies each piece, so the words handed to the reveal do not depend on the transcript string.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  for (const auto piece : platform::whiteSpaceSeparatedPieces(text)) words.emplace_back(piece);
  return words;
}

}  // namespace

// Splits the text, settles the phase and passes the words to reveal_, which decides how they
// appear. This method keeps no word list of its own; what is logged afterwards is read back from
// reveal_ and rendered_.
void DevelopmentStreamingBubbleController::updateTranscript(const std::string& transcript, bool isFinal,
                                                            bool isHistorySnapshot) {
  const auto incoming = splitWords(transcript);
  const auto receipt = DevelopmentTranscriptTokenReceipt::make(incoming);
  // Refused before reveal_ is touched, so a hidden bubble's words and timers stay as they were.
  if (phase_ == Phase::hidden) {
    notice("[DevelopmentTranscriptBubble] update suppressed trace=" + activeTraceID_ + key("phase", std::string("hidden")) +
           key("final", isFinal) + key("wordCount", receipt.tokenCount) + key("lastTokenLength", receipt.lastTokenLength) +
           key("lastToken", receipt.lastTokenHash));
    return;
  }
  // Read before the update, which may change the indicator; both the reveal and the log line below
  // need the earlier state.
  const bool glyphsHidden = views_.voiceActivityGlyphContainer->hidden;
  // Recovery is left before the words go in, so that the reveal works with the listening phase
  // already set. Live updates do not end recovery.
  if (isFinal && phase_ == Phase::recovery) {
    resetRecoveryPresentation();
    phase_ = Phase::listening;
  }
  // Taken ahead of the update so that logRendered can tell whether the line count changed, for
  // example from 1 to 2.
  const int linesBefore = rendered_.visibleLineCount;
  // A false result ends the call here, with neither of the log lines below.
  if (!reveal_->update(incoming, isFinal, isHistorySnapshot, glyphsHidden)) return;
  if (!reveal_->words().empty() && !glyphsHidden) {
    notice("[DevelopmentVoiceIndicator] phase=hidden reason=first_transcript" + key("trace", activeTraceID_) +
           key("renderRevision", static_cast<int64_t>(rendered_.renderRevision)));
  }
  logRendered(receipt, linesBefore);
}

// Must follow the render it describes, since the counts and frames come from rendered_ and the
// paddings from the rows as they now stand.
void DevelopmentStreamingBubbleController::logRendered(const DevelopmentTranscriptTokenReceipt& receipt, int linesBefore) {
  const auto padding = rows_->glyphPadding();
  const bool underlined = rows_->latestWordDecorated();
  std::string foreground = "none";
  if (!reveal_->words().empty()) {
    // The last word's index is the word count less one. It is looked up only when the word is not
    // underlined, as the underline wins over the correction highlight.
    foreground = underlined ? "adaptive_opaque_gray"
                 : reveal_->correctedIndices().contains(static_cast<int>(reveal_->words().size()) - 1) ? "corrected_label"
                                                                                   : "standard_label";
  }
  // Requires that the word counts agree and that the last row stays within the bounds, give or
  // take half a unit: 0.4 beyond an edge still passes, 0.6 logs "mismatch".
  const bool retained = rendered_.retainedTranscriptWordCount == static_cast<int>(reveal_->words().size()) &&
                        rendered_.renderedTranscriptWordCount == rendered_.expectedRenderedTranscriptWordCount &&
                        !(rendered_.lastRenderedRowFrame.minY() < rendered_.transcriptRowsBounds.minY() - 0.5) &&
                        !(rendered_.lastRenderedRowFrame.maxY() > rendered_.transcriptRowsBounds.maxY() + 0.5);
  char delta[32];
  std::snprintf(delta, sizeof delta, "%.1f", rendered_.lastTranscriptReadingAnchorDeltaX);
  // Room is rounded down and extents are rounded up, so a right padding of 7.9 is logged as 7 and
  // a content width of 120.2 as 121.
  notice("[DevelopmentTranscriptBubble] rendered" + key("trace", activeTraceID_) +
         key("revision", static_cast<int64_t>(rendered_.renderRevision)) + key("sourceWordCount", static_cast<int64_t>(reveal_->words().size())) +
         key("retainedWordCount", static_cast<int64_t>(rendered_.retainedTranscriptWordCount)) +
         key("expectedVisibleWordCount", static_cast<int64_t>(rendered_.expectedRenderedTranscriptWordCount)) +
         key("renderedWordCount", static_cast<int64_t>(rendered_.renderedTranscriptWordCount)) +
         key("lastTokenLength", receipt.lastTokenLength) + key("lastToken", receipt.lastTokenHash) +
         key("lineCount", static_cast<int64_t>(rendered_.visibleLineCount)) + key("lineTransition", rendered_.visibleLineCount != linesBefore) +
         key("lastLineWords", static_cast<int64_t>(rendered_.lastRenderedLineWordCount)) +
         key("lastLineWidth", static_cast<int64_t>(std::ceil(rendered_.lastRenderedLineMeasuredWidth))) +
         key("minimumRightClearance", static_cast<int64_t>(std::floor(rendered_.minimumRenderedLineRightClearance))) +
         key("contentWidth", static_cast<int64_t>(std::ceil(rendered_.transcriptRowsBounds.size.width))) +
         key("modelGlyphLeftPadding", static_cast<int64_t>(std::floor(padding.left))) +
         key("modelGlyphRightPadding", static_cast<int64_t>(std::floor(padding.right))) +
         key("modelGlyphTopPadding", static_cast<int64_t>(std::floor(padding.top))) +
         key("modelGlyphBottomPadding", static_cast<int64_t>(std::floor(padding.bottom))) +
         key("readingAnchorDeltaX", std::string(delta)) +
         key("lastRowMinY", static_cast<int64_t>(std::floor(rendered_.lastRenderedRowFrame.minY()))) +
         key("lastRowMaxY", static_cast<int64_t>(std::ceil(rendered_.lastRenderedRowFrame.maxY()))) +
         key("contentHeight", static_cast<int64_t>(std::ceil(rendered_.transcriptRowsBounds.size.height))) +
         key("latestDecorated", underlined) + key("latestForeground", foreground) +
         key("historyCue", std::string(views_.showAllArrowView->hidden ? "hidden" : "micro_arrow")) +
         " historyCuePosition=top_center" + key("placement", std::string(rawText(placement_))) +
         key("result", std::string(retained ? "retained" : "mismatch")));
}

}  // namespace rz
