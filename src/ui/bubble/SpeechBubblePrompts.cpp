/*
 * Switches two prompts on and off and writes a diagnostic line for each change. Both work on views
 * the bubble owns and keep only the chosen category, a shown flag and the current hover prompt as
 * their own state. Opening the categories first takes down the hover prompt, then resets through
 * the same path that closes them, and lets the host lay out before the result is measured. The
 * hover path stores the prompt, sizes and places its panel, orders it in and logs the frames it
 * ended up with.
 */
#include "ui/bubble/SpeechBubblePrompts.h"

#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/views.h"

namespace rz {

using platform::Rect;

namespace {

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

const char* word(bool value) { return value ? "true" : "false"; }

constexpr double kHoverPromptHeight = 36;
// Only reported in the log as the reserved height; changing it here resizes nothing.
constexpr double kFeedbackCategoriesHeight = 56;

// Widths are fixed per prompt, not measured from the title, so a longer title needs a wider entry
// here.
double hoverPromptWidth(BubbleActionHoverPrompt prompt) {
  switch (prompt) {
    case BubbleActionHoverPrompt::feedback:
    case BubbleActionHoverPrompt::feedbackAcknowledged: return 152;
    case BubbleActionHoverPrompt::history:
    case BubbleActionHoverPrompt::comment: return 116;
    case BubbleActionHoverPrompt::search: return 96;
    case BubbleActionHoverPrompt::post:
    case BubbleActionHoverPrompt::reply: return 88;
    case BubbleActionHoverPrompt::addAndReturn: return 72;
    case BubbleActionHoverPrompt::close:
    case BubbleActionHoverPrompt::undo:
    case BubbleActionHoverPrompt::redo:
    case BubbleActionHoverPrompt::send:
    case BubbleActionHoverPrompt::enter: return 80;
  }
  return 80;
}

}  // namespace

// Touches neither reference yet; the host, like the views, must outlive this object.
SpeechBubblePrompts::SpeechBubblePrompts(SpeechBubblePromptsHost& host, const DevelopmentStreamingBubbleViews& views)
    : host_(host), views_(views) {}

// ---------------------------------------------------------------------------
// Feedback categories

void SpeechBubblePrompts::closeFeedbackCategories() {
  selected_.reset();
  host_.feedbackCategoryChanged(false);
  views_.feedbackCategories->hidden = true;
  host_.refreshMouseInteractivity();
  updateFeedbackCategoryAppearance();
  // Falls last, so a host that asks during the callbacks above still reads the old value.
  presented_ = false;
}

void SpeechBubblePrompts::setFeedbackPromptVisible(bool visible) {
  // A request to show on a hidden bubble takes the else branch and so closes whatever is still
  // presented.
  if (visible && !host_.isHidden()) {
    if (hoverPrompt_) {
      hideActionHoverPrompt("feedback_menu_opened");
    } else {
      views_.actionHoverPanel->orderOut();
    }
    // A repeated show stops here, which keeps the category already chosen.
    if (presented_) return;
  } else {
    if (!presented_) return;
    visible = false;
  }
  // Runs in both directions, so a fresh showing starts without a choice. It also resets the flag,
  // which is why that is set afterwards.
  closeFeedbackCategories();
  presented_ = visible;
  if (visible) {
    views_.feedbackCategories->hidden = false;
    views_.feedbackPromptSurface->hidden = true;
    views_.panel->setIgnoresMouseEvents(false);
    notice("[FeedbackCategories] phase=shown delayMs=0");
  }
  if (!host_.isHidden()) host_.feedbackPromptChanged();
  const Rect surface = views_.feedbackPromptSurface->frame;
  const bool contained = views_.contentView->bounds().contains(surface);
  // Negative when the rows overlap the surface: rows starting at 70 over a surface ending at 56
  // give 14, rows starting at 50 give -6.
  const long gap = std::lround(views_.rowsContainer->frame.minY() - surface.maxY());
  notice(std::string("[FeedbackPrompt] owner=speech_bubble visible=") + word(visible) + " contained=" + word(contained) +
         " rowsGap=" + std::to_string(gap) + " reservedHeight=" +
         std::to_string(static_cast<int>(kFeedbackCategoriesHeight)));
}

void SpeechBubblePrompts::selectFeedbackCategory(DictationFeedbackCategory category) {
  if (!presented_ || views_.feedbackCategories->hidden || host_.feedbackSubmissionPending()) return;
  selected_ = category;
  updateFeedbackCategoryAppearance();
  notice(std::string("[FeedbackCategories] phase=selected category=") + rawText(category));
  host_.feedbackCategoryChanged(true);
}

void SpeechBubblePrompts::updateFeedbackCategoryAppearance() {
  const auto label = platform::labelColor(views_.contentView->effectiveAppearance());
  for (const auto& [button, category] :
       {std::pair{views_.punctuationFeedbackButton, DictationFeedbackCategory::badPunctuation},
        std::pair{views_.correctionFeedbackButton, DictationFeedbackCategory::badCorrection}}) {
    // With no choice the empty optional equals neither category, so both buttons are drawn off.
    const bool selected = selected_ == category;
    button->isOn = selected;
    button->backgroundColor = label.withAlpha(selected ? 0.2 : 0.08);
    button->borderColor = label.withAlpha(selected ? 0.75 : 0.18);
    button->borderWidth = 1;
    button->setNeedsDisplay();
  }
}

// ---------------------------------------------------------------------------
// Hover prompt

void SpeechBubblePrompts::setActionHoverPrompt(std::optional<BubbleActionHoverPrompt> prompt) {
  const bool available = host_.showsTranscript() && views_.panel->isVisible();
  if (prompt && available) {
    if (hoverPrompt_ == prompt && views_.actionHoverPanel->isVisible()) return;
    // Must be set before positioning, which returns at once when there is no prompt and takes the
    // width from it.
    hoverPrompt_ = prompt;
    views_.actionHoverLabel->text = title(*prompt);
    positionActionHoverPrompt();
    views_.actionHoverPanel->orderFront();
    views_.actionHoverContentView->setNeedsDisplay();
    recordActionHoverPromptVisibility(*prompt, true, "pointer_enter");
    return;
  }
  hideActionHoverPrompt(prompt ? "unavailable" : "pointer_exit");
}

void SpeechBubblePrompts::hideActionHoverPrompt(const std::string& reason) {
  // Kept for the log, since the reset comes first; with no prompt up, the panel is still ordered
  // out but nothing is recorded.
  const auto previous = hoverPrompt_;
  hoverPrompt_.reset();
  views_.actionHoverPanel->orderOut();
  if (previous) recordActionHoverPromptVisibility(*previous, false, reason);
}

void SpeechBubblePrompts::positionActionHoverPrompt() {
  if (!hoverPrompt_) return;
  const auto& v = views_;
  const double width = hoverPromptWidth(*hoverPrompt_);
  v.actionHoverSurface->frame = {{0, 0}, {width, kHoverPromptHeight}};
  v.actionHoverContentView->frame = v.actionHoverSurface->bounds();
  const double h = std::ceil(v.actionHoverLabel->intrinsicContentSize().height);
  // Centred, then shifted by 1: a text height of 17 gives (36 - 17) / 2 + 1 = 10.5.
  v.actionHoverLabel->frame = {{0, (kHoverPromptHeight - h) / 2 + 1}, {width, h}};
  v.actionHoverSurface->cornerRadius = 18;

  const auto bounds = host_.hoverPromptBounds();
  const auto primary = host_.primaryFrame();
  const Rect bubble = host_.speechPanelFrame();
  double y = bubble.maxY() + 8;
  // Y grows upwards. A bubble from 60 to 100 puts the prompt at 108 to 144; bounds ending at 140
  // send it below, to 16 to 52, again 8 away. Unknown bounds count as room.
  const bool noRoomAbove = bounds && bounds->maxY() < y + kHoverPromptHeight;
  const bool controlAbove = primary && bubble.center().y < primary->center().y;
  if (noRoomAbove || controlAbove) y = bubble.minY() - 8 - kHoverPromptHeight;
  v.actionHoverPanel->setFrame({{bubble.center().x - width / 2, y}, {width, kHoverPromptHeight}}, true);
}

void SpeechBubblePrompts::recordActionHoverPromptVisibility(BubbleActionHoverPrompt prompt, bool visible,
                                                            const std::string& reason) {
  const Rect hover = views_.actionHoverPanel->frame;
  const Rect bubble = host_.speechPanelFrame();
  // Measures from whichever side the prompt is on; an overlap comes out negative.
  const double gap = hover.maxY() <= bubble.minY() ? bubble.minY() - hover.maxY() : hover.minY() - bubble.maxY();
  notice(std::string("[ActionHoverPrompt] prompt=") + rawText(prompt) + " owner=speech_bubble visible=" + word(visible) +
         " reason=" + reason + " aboveSpeech=" + word(hover.minY() >= bubble.maxY()) +
         " gap=" + std::to_string(std::lround(gap)) +
         " centerDelta=" + std::to_string(std::lround(hover.center().x - bubble.center().x)) +
         " belowSpeech=" + word(hover.maxY() <= bubble.minY()));
}

}  // namespace rz
