/*
 * Builds a floating message card and takes it down again. makePanel settles the wording, wraps it
 * to measure its height, derives the card's frame from that and places every element in the frame.
 * It hands the window back without storing it: the caller puts it in `panel`, which hide, dismiss
 * and the destructor act on. The label measures and paints with the same wrapping helper, so the
 * two agree as long as the width is the same. The button actions call back into the controller
 * through a bare pointer.
 */
#include "ui/controls/UserErrorCardController.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/UserFacingFailure.h"
#include "platform/controls.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "platform/text_layout.h"
#include "ui/controls/FloatingPanel.h"

namespace rz {

using platform::Rect;
using platform::Size;

namespace {

// The lines of `text` wrapped at word boundaries to `width`; a word wider
// than the width is broken between characters.
std::vector<std::string> wrappedLines(const std::string& text, const platform::Font& font, double width) {
  // Each newline ends a paragraph, and a paragraph gives at least one line: empty text yields one
  // empty line, and "a\n" yields "a" and an empty line.
  std::vector<std::string> lines;
  size_t paragraphStart = 0;
  while (true) {
    const size_t paragraphEnd = std::min(text.find('\n', paragraphStart), text.size());
    const std::string paragraph = text.substr(paragraphStart, paragraphEnd - paragraphStart);
    std::string line;
    size_t at = 0;
    // The `<=` gives an empty paragraph one pass and keeps a trailing space: for "a " the second
    // pass starts at 2, takes an empty word and makes the line "a ".
    while (at <= paragraph.size()) {
      const size_t space = std::min(paragraph.find(' ', at), paragraph.size());
      std::string word = paragraph.substr(at, space - at);
      const std::string candidate = line.empty() ? word : line + " " + word;
      // An empty candidate is accepted at any width. It comes from spaces at the start of a line,
      // which therefore vanish: " a" becomes "a".
      if (platform::textWidth(candidate, font) <= width || candidate.empty()) {
        line = candidate;
      } else {
        if (!line.empty()) lines.push_back(line);
        // Break an overlong word where its prefix still fits.
        while (platform::textWidth(word, font) > width && word.size() > 1) {
          const auto widths = platform::prefixWidths(word, font);
          const auto boundaries = platform::characterBoundaries(word);
          // Starting at one character makes each pass shorten the word even when the width holds
          // less than one character; starting at zero could loop for ever.
          size_t fit = 1;
          while (fit + 1 < widths.size() && widths[fit + 1] <= width) ++fit;
          lines.push_back(word.substr(0, boundaries[fit]));
          word = word.substr(boundaries[fit]);
        }
        // What is left of the word opens the next line, so following words can still join it.
        line = word;
      }
      at = space + 1;
    }
    lines.push_back(line);
    if (paragraphEnd >= text.size()) break;
    paragraphStart = paragraphEnd + 1;
  }
  return lines;
}


// Leaves 12 points on each side of a narrow screen: a visible width of 400 gives 376, one of 1440
// gives the cap of 440.
double cardWidth(Rect visibleFrame) { return std::min(std::max(visibleFrame.size.width - 24, 1.0), 440.0); }

}  // namespace

Rect UserErrorCardLayout::frame(Rect visibleFrame, double measuredTextHeight) {
  const double width = cardWidth(visibleFrame);
  // The screen's limit is applied last, so it wins over the minimum of 116. A text height of 18
  // gives 94 and so 116; 300 gives 376 and so 320, but 176 on a visible frame 200 high.
  const double height = std::min(std::max(std::min(measuredTextHeight + 76, 320.0), 116.0),
                                 std::max(visibleFrame.size.height - 24, 1.0));
  return {{visibleFrame.center().x - width / 2, visibleFrame.minY() + 12}, {width, height}};
}

// --- Message label and its area ------------------------------------------------------------

CardMessageLabel::CardMessageLabel(std::string text, double fontSize, bool centred)
    : View({}, "message"), text_(std::move(text)), fontSize_(fontSize), centred_(centred) {}

std::shared_ptr<CardMessageLabel> CardMessageLabel::make(std::string text, double fontSize, bool centred) {
  return std::shared_ptr<CardMessageLabel>(new CardMessageLabel(std::move(text), fontSize, centred));
}

// The line height is taken from an empty string, so it does not depend on the text. Three lines of
// 18.5 points make 55.5, returned as 56.
Size CardMessageLabel::cellSize(double width) const {
  const auto font = platform::Font::system(fontSize_);
  const auto lines = wrappedLines(text_, font, width);
  double widest = 0;
  for (const auto& line : lines) widest = std::max(widest, platform::textWidth(line, font));
  const double lineHeight = platform::measureText("", font).height;
  return {std::ceil(widest), std::ceil(lineHeight * static_cast<double>(lines.size()))};
}

// Wraps afresh at the current width and draws downwards from the top edge, since y grows upwards.
// In a label taller than its text the spare room stays at the bottom.
void CardMessageLabel::paint(platform::GraphicsContext& context) const {
  const auto font = platform::Font::system(fontSize_);
  const Rect b = bounds();
  const double lineHeight = platform::measureText("", font).height;
  const auto color = platform::labelColor(effectiveAppearance());
  context.saveState();
  context.clipToPath(platform::Path::rect(b));
  double top = b.maxY();
  for (const auto& line : wrappedLines(text_, font, b.size.width)) {
    const double x = centred_ ? (b.size.width - platform::textWidth(line, font)) / 2 : 0;
    context.drawText(line, font, color, {x, top - lineHeight});
    top -= lineHeight;
  }
  context.restoreState();
}

std::shared_ptr<CardScrollArea> CardScrollArea::make(Rect frame) {
  auto area = std::shared_ptr<CardScrollArea>(new CardScrollArea(frame));
  // Without clipping, a document taller than the area would be drawn over the title and the card's
  // edges.
  area->masksToBounds = true;
  return area;
}

// The document is made at least as tall as the area, so a short text starts at the top. For an
// area of 100 and a text of 250 the visible origin is 150 and the document sits at y = -150, which
// shows its upper 100 points.
void CardScrollArea::setDocumentView(std::shared_ptr<platform::View> document, double measuredHeight) {
  const double visibleHeight = frame.size.height;
  hasVerticalScroller = visibleHeight < measuredHeight;
  document->frame = {{0, 0}, {frame.size.width, std::max(measuredHeight, visibleHeight)}};
  // Scrolled to the top: the document's upper end meets the area's.
  documentVisibleOrigin = {0, std::max(document->frame.size.height - visibleHeight, 0.0)};
  document->frame.origin.y = -documentVisibleOrigin.y;
  if (document_) document_->removeFromSuperview();
  document_ = std::move(document);
  addSubview(document_);
}

// --- Controller ----------------------------------------------------------------------------------

UserErrorCardController::UserErrorCardController(platform::PanelRecorder& panels,
                                                 const platform::DisplaySettings& display,
                                                 std::optional<BundleImage> updateIcon)
    : panels_(panels), display_(display), updateIcon_(std::move(updateIcon)) {}

// Takes a stored card off the screen but, unlike hide, reports nothing to onPresentation.
UserErrorCardController::~UserErrorCardController() {
  if (panel) {
    panel->orderOut();
    panel->close();
  }
}

std::shared_ptr<platform::Window> UserErrorCardController::makePanel(const std::string& message, Rect visibleFrame,
                                                                     const std::string& titleText,
                                                                     const std::optional<std::string>& actionTitle) {
  // The presence of a title decides, not its content: an empty string also makes the update form.
  const bool update = actionTitle.has_value();
  const double width = cardWidth(visibleFrame);
  // Margins of 20 on both sides. The label is measured at this width and the scroll area has the
  // same one, so the painted lines match the measured height.
  const double textWidth = std::max(width - 40, 1.0);

  // Only approved sentences reach the screen; the one update notice the card
  // knows is its own text.
  const bool knownUpdateNotice = message == kUpdateMessage && actionTitle == std::string(kUpdateAction);
  // Both the message and the action title have to match. The update message with another title, or
  // with none, goes through the approval like any other text.
  const std::string shown =
      knownUpdateNotice ? message : UserFacingFailure::approved(message, UserFacingFailure::dictation);

  auto label = CardMessageLabel::make(shown, 15, update);
  const double measured = label->cellSize(textWidth).height;
  // The extra 126 makes room for the icon, the larger title and the action button. A text 18 high
  // gives 18 + 126 + 76 = 220, against the minimum of 116 for the error form.
  const Rect frame = UserErrorCardLayout::frame(visibleFrame, measured + (update ? 126 : 0));
  const double W = frame.size.width, H = frame.size.height;

  auto window = panels_.makePanel(floatingPanelSettings(frame, true), "UserErrorCard");
  window->setFrame(frame, false);

  std::shared_ptr<platform::View> elements;
  if (update && display_.osMajorVersion() >= 26) {
    auto glass = platform::GlassEffectView::make({{0, 0}, {W, H}}, "cardBackground");
    glass->style = platform::GlassEffectView::Style::regular;
    glass->cornerRadius = 20;
    glass->setContentView(platform::View::make({{0, 0}, {W, H}}, "cardContent"));
    // The elements go into the glass view's content view, whereas the other background takes them
    // as direct subviews. Both start at (0, 0), so the frames below serve either one.
    elements = glass->contentView();
    window->setContentView(glass);
  } else {
    auto effect = platform::VisualEffectView::make({{0, 0}, {W, H}}, "cardBackground");
    effect->material = 13;
    effect->blendingMode = 0;
    effect->state = 1;
    effect->cornerRadius = 20;
    effect->masksToBounds = true;
    elements = effect;
    window->setContentView(effect);
  }

  // For a card 220 high the update form stacks, from the bottom: button 18 to 58, message 66 to
  // 88, title 96 to 130, icon 144 to 200.
  if (update) {
    auto icon = BundleTemplateImageView::make({{(W - 56) / 2, H - 76}, {56, 56}}, "icon");
    icon->image = updateIcon_;
    icon->contentTint = platform::labelColor(display_.systemAppearance());
    icon->accessibilityLabel = "Rirerezudu";
    elements->addSubview(icon);
  }

  auto title = platform::TextField::labelWithString(titleText, "title");
  if (update) {
    title->frame = {{20, H - 124}, {textWidth, 34}};
    title->font = platform::Font::system(26, platform::FontWeight::semibold);
    title->alignment = platform::TextAlignment::center;
  } else {
    // The title ends at W - 60, which leaves 12 points before the close button at W - 48.
    title->frame = {{20, H - 42}, {std::max(W - 80, 1.0), 22}};
    title->font = platform::Font::system(13, platform::FontWeight::semibold);
  }
  elements->addSubview(title);

  auto close = platform::Button::make({{W - 48, H - 48}, {36, 36}}, "close");
  close->symbolName = "xmark";
  close->bordered = false;
  close->accessibilityLabel = update ? "Dismiss update notification" : "Dismiss dictation error";
  close->toolTip = "Dismiss";
  // Closing releases the panel and with it this button: keep the button
  // (and so this action) alive until the action returns.
  std::weak_ptr<platform::Button> weakClose = close;
  // Capturing the button strongly would make it own itself through its action and never be freed.
  close->action = [this, weakClose] {
    auto keep = weakClose.lock();
    dismiss();
  };
  elements->addSubview(close);

  // The error form's area is 76 lower than the card, the same 76 the layout adds, so the text
  // scrolls only once the height is capped: above 244 points on a tall screen. The update form has
  // a fixed 22 points and scrolls anything taller.
  const Rect areaFrame = update ? Rect{{20, H - 154}, {textWidth, 22}}
                                : Rect{{20, 20}, {textWidth, std::max(H - 76, 1.0)}};
  auto area = CardScrollArea::make(areaFrame);
  area->setDocumentView(label, measured);
  elements->addSubview(area);

  if (update) {
    const auto font = platform::Font::system(18, platform::FontWeight::semibold);
    // A title 100 points wide gives 132 and so the minimum of 150; one of 160.2 gives 161 + 32 =
    // 193.
    const double fitted = std::ceil(platform::textWidth(*actionTitle, font)) + 32;
    const double buttonWidth = std::max(fitted, 150.0);
    auto action = platform::Button::make({{(W - buttonWidth) / 2, 18}, {buttonWidth, 40}}, "action");
    action->title = *actionTitle;
    action->font = font;
    std::weak_ptr<platform::Button> weakAction = action;
    action->action = [this, weakAction] {
      auto keep = weakAction.lock();
      performAction();
    };
    elements->addSubview(action);
  }
  return window;
}

void UserErrorCardController::hide() {
  RZ_ASSERT_MAIN_THREAD();
  if (!panel) return;
  // `panel` is emptied before the window closes and before the report, so a callback that calls
  // hide again returns at once.
  auto hidden = std::move(panel);
  panel = nullptr;
  hidden->orderOut();
  hidden->close();
  // Calls a copy, so the handler may replace or clear onPresentation while it runs.
  if (auto presented = onPresentation) presented(false, true);
}

void UserErrorCardController::dismiss() {
  RZ_ASSERT_MAIN_THREAD();
  hide();
  // The card is already gone here, so a handler that hides it again does no harm.
  if (auto dismissed = onDismiss) dismissed();
}

void UserErrorCardController::performAction() {
  RZ_ASSERT_MAIN_THREAD();
  if (auto action = onAction) action();
}

}  // namespace rz
