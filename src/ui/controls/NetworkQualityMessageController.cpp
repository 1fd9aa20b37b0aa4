/*
 * Shows a one-line floating panel about the network's quality and takes it away again. A verdict
 * goes through show, which picks the content, starts or keeps a lifetime, lays out and places the
 * panel, and brings it forward unless the lifetime is spent, fading or suppressed. A timer fades
 * and hides the panel at the maximum duration, except during a live repair, which has no deadline;
 * a recovery hides it once the minimum has passed. Two generation counters, one for the lifetime
 * and one for the recovery hide, turn outdated timer tasks into no-ops. hideImmediately resets all
 * of this state, so the next verdict starts afresh.
 */
#include "ui/controls/NetworkQualityMessageController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "foundation/Diagnostics.h"
#include "foundation/OwnedMainTimer.h"
#include "platform/announcements.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"

namespace rz {

using platform::Color;
using platform::Rect;
using Content = NetworkQualityMessageContent;

namespace {

// The panel's width before the first show, and for content with an action that stands without an
// Ask answer beside it.
constexpr double kDefaultWidth = 380;
constexpr double kLabelFontSize = 11.5;
constexpr double kCueFontSize = 10.5;

// The platform's system colours, as they draw in the light appearance.
Color systemOrange() { return Color::rgb255(255, 149, 0); }
Color systemRed() { return Color::rgb255(255, 59, 48); }
Color systemBlue() { return Color::rgb255(0, 122, 255); }
Color labelTextColor() { return Color::black(0.85); }
Color secondaryLabelTextColor() { return Color::black(0.5); }

void note(const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::notice); }

std::string boolText(bool value) { return value ? "true" : "false"; }

// Halves away from zero, as the log's whole numbers are.
long long rounded(double value) { return std::llround(value); }

// Rounded up so that a frame is never narrower than its text: 86.2 points become 87.
double fittingWidth(const platform::TextField& label) { return std::ceil(label.intrinsicContentSize().width); }

// Half a point of slack keeps fractional text sizes from counting as clipped.
bool labelFits(const platform::TextField& label) {
  const auto size = label.intrinsicContentSize();
  return size.width <= label.frame.size.width + 0.5 && size.height <= label.frame.size.height + 0.5;
}

std::shared_ptr<platform::View> dot(double radius, const char* identifier) {
  auto view = platform::View::make({}, identifier);
  view->cornerRadius = radius;
  return view;
}

// Unsized: the first layout measures it.
std::shared_ptr<platform::TextField> label(std::string text, const char* identifier, double size,
                                           platform::FontWeight weight) {
  auto field = platform::TextField::unsizedLabel(std::move(text), identifier);
  field->font = platform::Font::system(size, weight);
  field->textColor = labelTextColor();
  return field;
}

}  // namespace

// --- Content ---------------------------------------------------------------------

Content Content::forReason(NetworkQualityReason reason) {
  switch (reason) {
    case NetworkQualityReason::recognizerLag:
      // Recognizer lag shares its kind with the repair below, so show treats a change between the
      // two as the same presentation: the text changes, the lifetime does not restart.
      return {"Poor connection", "Still listening", "Still listening", "", true, false, Kind::liveRepair,
              Tone::warning};
    case NetworkQualityReason::liveTranscriptionRepair:
      return {"Reconnecting", "Your audio is safe. Keep speaking.", "Audio safe", "Keep speaking", true, false,
              Kind::liveRepair, Tone::warning};
    case NetworkQualityReason::offlineTranscription:
      return {"Offline transcription", "", "", "", false, false, Kind::offlineTranscription, Tone::information};
    default:
      // Every reason without a case of its own ends here. This is the only content with completion
      // cues; its action text is just "Hit" because the plus and Send are drawn as views of their
      // own.
      return {"Poor connection", "Finish speaking. Hit + or Send.", "Finish speaking", "Hit", true, true,
              Kind::connectionWarning, Tone::warning};
  }
}

std::string Content::accessibilityAnnouncement() const {
  // The cue content is spelled out because its detail holds a "+" sign. Other content joins title
  // and detail, as in "Poor connection. Still listening", or gives the title alone when the detail
  // is empty.
  if (showsCompletionCues) return title + ". Finish speaking. Hit plus or Send.";
  if (!detail.empty()) return title + ". " + detail;
  return title;
}

const char* rawText(Content::Kind kind) {
  switch (kind) {
    case Content::Kind::connectionWarning: return "connection_warning";
    case Content::Kind::liveRepair: return "live_repair";
    case Content::Kind::offlineTranscription: return "offline_transcription";
  }
  return "connection_warning";
}

std::optional<Content::Kind> networkQualityMessageKindNamed(std::string_view text) {
  // The inverse of rawText, by exact match. A new kind must be added to this list too, or its name
  // will not be found.
  for (auto kind : {Content::Kind::connectionWarning, Content::Kind::liveRepair, Content::Kind::offlineTranscription})
    if (text == rawText(kind)) return kind;
  return std::nullopt;
}

// --- The centring label -------------------------------------------------------------

std::shared_ptr<NetworkQualityTextField> NetworkQualityTextField::labelWithString(std::string text,
                                                                                  std::string identifier) {
  // Measures the text at once, unlike unsizedLabel, which leaves the frame empty for a later
  // layout.
  auto field = unsizedLabel(std::move(text), std::move(identifier));
  field->frame.size = field->intrinsicContentSize();
  return field;
}

std::shared_ptr<NetworkQualityTextField> NetworkQualityTextField::unsizedLabel(std::string text,
                                                                               std::string identifier) {
  auto field = std::shared_ptr<NetworkQualityTextField>(new NetworkQualityTextField({}, std::move(identifier)));
  field->text = std::move(text);
  return field;
}

void NetworkQualityTextField::paint(platform::GraphicsContext& context) const {
  // Only labels that arrange has marked for centring take the path below; their frames are taller
  // than their text.
  if (!centersTextRectangle || text.empty()) {
    TextField::paint(context);
    return;
  }
  const auto metrics = platform::measureText(text, font);
  const Rect b = bounds();
  // Text larger than its frame gets a negative origin when centred, so the clip keeps it from
  // spilling over its neighbours. The saved state confines the clip to this label.
  context.saveState();
  context.clipToPath(platform::Path::rect(b));
  context.drawText(text, font, textColor.value_or(labelTextColor()),
                   {std::floor((b.size.width - metrics.width) / 2), std::floor((b.size.height - metrics.height) / 2)});
  context.restoreState();
}

// --- Construction ------------------------------------------------------------------

NetworkQualityMessageController::NetworkQualityMessageController(NetworkQualityMessageEnvironment environment,
                                                                 int minimumVisibleMilliseconds,
                                                                 int maximumVisibleMilliseconds,
                                                                 int fadeOutMilliseconds,
                                                                 platform::Scheduler& scheduler,
                                                                 platform::TaskRunner& mainThread)
    : environment_(environment),
      minimumVisibleMilliseconds_(std::max(0, minimumVisibleMilliseconds)),
      maximumVisibleMilliseconds_(std::max(1, maximumVisibleMilliseconds)),
      fadeOutMilliseconds_(std::min(maximumVisibleMilliseconds_, std::max(0, fadeOutMilliseconds))),
      scheduler_(scheduler),
      mainThread_(mainThread),
      clock_(scheduler.clock()) {
  // The panel maker and the announcer are replaced here when absent, so the rest of the class uses
  // both pointers without a check. The screens are not replaced, and visibleFrameFor tests for
  // them. The fade was clamped against `maximumVisibleMilliseconds_` above, which works only while
  // that member is declared before `fadeOutMilliseconds_`.
  if (!environment_.panels) {
    ownRecorder_ = std::make_unique<platform::PanelRecorder>(environment_.display);
    environment_.panels = ownRecorder_.get();
  }
  if (!environment_.announcements) {
    ownAnnouncements_ = std::make_unique<platform::Announcements>();
    environment_.announcements = ownAnnouncements_.get();
  }
  // Without a display to ask, the glass surface is chosen.
  build(!environment_.display || environment_.display->osMajorVersion() >= 26);
}

NetworkQualityMessageController::~NetworkQualityMessageController() { panel_->close(); }

// Runs once, from the constructor, and leaves the panel unshown. `glass` decides only the surface:
// both kinds hold the same accessibility content and are kept as `rootView`, so later code need
// not know which one was built.
void NetworkQualityMessageController::build(bool glass) {
  platform::PanelSettings settings;
  settings.styleMask = 1 << 7;  // non-activating panel
  settings.backing = 2;
  settings.defer = false;
  settings.opaque = false;
  settings.clearBackground = true;
  settings.hasShadow = true;
  settings.hidesOnDeactivate = false;
  // Clicks pass through the panel, so the plus and Send cues are pictures, not buttons.
  settings.ignoresMouseEvents = true;
  settings.level = 101;
  // The bits add up to 1 + 8 + 256 = 265, the value floatingPanelSettings uses.
  settings.collectionBehavior = (1 << 0) | (1 << 3) | (1 << 8);  // all spaces, transient, full-screen auxiliary
  settings.contentRect = {{0, 0}, {kDefaultWidth, kPanelHeight}};
  panel_ = environment_.panels->makePanel(settings, "networkQualityMessage");
  panel_->setFrame(settings.contentRect, false);
  panel_->setIgnoresMouseEvents(true);

  auto& v = views_;
  v.statusDot = dot(3.5, "statusDot");
  v.firstDividerDot = dot(1.5, "firstDividerDot");
  v.secondDividerDot = dot(1.5, "secondDividerDot");
  v.plusCue = platform::View::make({}, "plusCue");
  v.sendCue = platform::View::make({}, "sendCue");
  // These texts come from the content the controller starts with; applyContent replaces them on
  // each show.
  v.titleLabel = NetworkQualityTextField::unsizedLabel(content_.title, "title");
  v.titleLabel->font = platform::Font::system(kLabelFontSize, platform::FontWeight::semibold);
  v.titleLabel->textColor = systemRed();
  v.finishSpeakingLabel = NetworkQualityTextField::unsizedLabel(content_.leadingText, "finishSpeaking");
  v.finishSpeakingLabel->font = platform::Font::system(kLabelFontSize, platform::FontWeight::medium);
  v.finishSpeakingLabel->textColor = labelTextColor();
  v.hitLabel = label(content_.actionText, "hit", kLabelFontSize, platform::FontWeight::medium);
  v.orLabel = label("or", "or", kLabelFontSize, platform::FontWeight::medium);
  v.plusCueLabel = label("+", "plusCueLabel", kCueFontSize, platform::FontWeight::semibold);
  v.sendCueLabel = label("Send", "sendCueLabel", kCueFontSize, platform::FontWeight::semibold);
  for (auto* cueLabel : {&v.plusCueLabel, &v.sendCueLabel}) (*cueLabel)->alignment = platform::TextAlignment::center;

  v.statusDot->backgroundColor = systemOrange();
  // The divider's alpha is a share of the text colour's own: 0.72 of 0.5 gives 0.36. applyContent
  // repeats the sum for the first divider, so the two places must change together.
  for (auto* divider : {&v.firstDividerDot, &v.secondDividerDot})
    (*divider)->backgroundColor = secondaryLabelTextColor().withAlpha(0.72 * secondaryLabelTextColor().alpha);
  for (auto* cue : {&v.plusCue, &v.sendCue}) {
    (*cue)->backgroundColor = labelTextColor().withAlpha(0.08);
    (*cue)->borderWidth = 1;
    (*cue)->borderColor = labelTextColor().withAlpha(0.14);
    (*cue)->cornerRadius = 8;
  }
  // The cue labels are children of their pills: they hide and move with them, and their frames are
  // in the pill's coordinates.
  v.plusCue->addSubview(v.plusCueLabel);
  v.sendCue->addSubview(v.sendCueLabel);

  v.accessibilityContent = platform::View::make({{0, 0}, {kDefaultWidth, kPanelHeight}}, "accessibilityContent");
  // The group is one accessibility element that carries the whole sentence as its label, so
  // applyContent has to renew the label whenever the texts change.
  v.accessibilityContent->isAccessibilityElement = true;
  v.accessibilityContent->accessibilityRole = "AXGroup";
  v.accessibilityContent->accessibilityLabel = content_.accessibilityAnnouncement();
  if (glass) {
    auto surface = platform::GlassEffectView::make(v.accessibilityContent->bounds(), "rootView");
    surface->style = platform::GlassEffectView::Style::regular;
    surface->cornerRadius = 18;
    surface->tintColor = Color::white(0.08);
    surface->setContentView(v.accessibilityContent);
    v.rootView = surface;
  } else {
    auto surface = platform::VisualEffectView::make(v.accessibilityContent->bounds(), "rootView");
    surface->material = 13;
    surface->blendingMode = 0;
    surface->state = 1;
    surface->cornerRadius = 18;
    surface->masksToBounds = true;
    surface->addSubview(v.accessibilityContent);
    v.rootView = surface;
  }
  panel_->setContentView(v.rootView);

  for (const auto& view : std::vector<std::shared_ptr<platform::View>>{
           v.statusDot, v.titleLabel, v.firstDividerDot, v.finishSpeakingLabel, v.secondDividerDot, v.hitLabel,
           v.plusCue, v.orLabel, v.sendCue})
    v.accessibilityContent->addSubview(view);
  // The labels are measured on first use, not here: measuring sets up the
  // fonts, which the helper otherwise need not do before it is ready, and
  // the panel may never be shown.
}

void NetworkQualityMessageController::layOutOnFirstUse() const {
  // Does nothing once layoutInlineContent has run, since that sets the same flag. Before the first
  // show it arranges the initial content at the panel's default width.
  if (laidOut_) return;
  laidOut_ = true;
  arrange(panel_->frame.size.width);
}

// --- Presentation ------------------------------------------------------------------

int64_t NetworkQualityMessageController::elapsedMilliseconds() const {
  // Zero when nothing is being presented, and never negative. The last step cuts to whole
  // milliseconds: 1.2345678 s is 1234568 microseconds and gives 1234.
  if (!presentationStartedAt) return 0;
  // Whole microseconds first, so the difference of two large uptimes does
  // not truncate an exact millisecond one short.
  const double microseconds = std::round((clock_.systemUptimeSeconds() - *presentationStartedAt) * 1e6);
  return std::max<int64_t>(0, static_cast<int64_t>(microseconds / 1000.0));
}

// Counted against the maximum even for a live repair, which has no deadline; there the figure does
// not say when the panel will go.
int64_t NetworkQualityMessageController::remainingLifetimeMilliseconds() const {
  return std::max<int64_t>(0, maximumVisibleMilliseconds_ - elapsedMilliseconds());
}

// Every timer of the class is made here, because the tasks capture `this` and have to be tied to
// `lifetime_`.
platform::TimerHandle NetworkQualityMessageController::after(int64_t milliseconds, std::function<void()> task) {
  return scheduleOnMainWhileOwnerLives(scheduler_, mainThread_, lifetime_, std::chrono::milliseconds(milliseconds),
                                       std::move(task));
}

bool NetworkQualityMessageController::show(const NetworkQualityAssessment& assessment,
                                           const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
                                           std::optional<platform::Point> fallbackAnchor) {
  RZ_ASSERT_MAIN_THREAD();
  // A new verdict always calls off a hide asked for after an earlier recovery.
  ++recoveryHideGeneration_;
  recoveryHideTask_.cancel();
  recoveryHideTask_ = {};

  const Content next = Content::forReason(assessment.reason);
  // Read before applyContent overwrites `content_`, or the comparisons below would never see a
  // change of kind.
  const auto openKind = content_.kind;
  using K = Content::Kind;
  // A verdict of the same kind keeps the running clock, so repeated warnings cannot hold the panel
  // past its maximum. Entering a live repair or the offline message starts a new lifetime, and so
  // does leaving a repair. A repair that turns into offline transcription is caught by the third
  // branch, which leaves the last one to connection warnings. An offline message followed by a
  // warning keeps its clock.
  if (!presentationStartedAt) {
    beginPresentationLifetime("initial", next.kind);
  } else if (next.kind == K::liveRepair && openKind != K::liveRepair) {
    beginPresentationLifetime("live_repair_started", next.kind);
  } else if (next.kind == K::offlineTranscription && openKind != K::offlineTranscription) {
    beginPresentationLifetime("offline_fallback", next.kind);
  } else if (openKind == K::liveRepair && next.kind != K::liveRepair) {
    beginPresentationLifetime("live_repair_replaced", next.kind);
  }

  // The content comes before the placement because the panel's width is measured from the new
  // texts. Both happen even if the panel stays hidden, so a later restore shows the latest message
  // in the right place.
  applyContent(next);
  layoutInlineContent(panel_->frame.size.width);
  applyPlacement(avoiding, fallbackAnchor, "placed", "network_event");

  // A spent lifetime stays silent for further verdicts of its kind, until a new lifetime or
  // hideImmediately clears the flag.
  if (maximumDurationReached) {
    note("[NetworkQualityUI] action=show_suppressed reason=maximum_duration elapsedMilliseconds=" +
         std::to_string(elapsedMilliseconds()));
    return false;
  }
  if (suppressed_) {
    note("[NetworkQualityUI] action=show_suppressed reason=transcript_history_expanded remainingMilliseconds=" +
         std::to_string(remainingLifetimeMilliseconds()));
    return false;
  }
  // A fade under way is left to finish: the text may change, but the panel is neither brought
  // forward nor made opaque again.
  if (!fadingOut_) {
    panel_->setAlphaValue(1);
    orderPanelFront();
    announceCurrentContentIfNeeded();
  }
  return panel_->isVisible();
}

// Sets texts, colours and visibility only; the frames are wrong until arrange has run for the new
// content.
void NetworkQualityMessageController::applyContent(const Content& content) {
  content_ = content;
  auto& v = views_;
  v.titleLabel->text = content.title;
  v.finishSpeakingLabel->text = content.leadingText;
  const bool action = content.hasAction();
  v.finishSpeakingLabel->textColor = action ? labelTextColor() : Color::white();
  v.firstDividerDot->backgroundColor =
      action ? secondaryLabelTextColor().withAlpha(0.72 * secondaryLabelTextColor().alpha) : Color::white();
  v.hitLabel->text = content.actionText;
  applyVisualTone(content.tone);

  const bool supporting = content.showsSupportingText;
  // Without an action the first divider is hidden but keeps its place as the gap between the two
  // labels. The second divider is not hidden in that case; arrange gives it an empty frame when
  // the action text is empty.
  v.firstDividerDot->hidden = !supporting || !action;
  v.finishSpeakingLabel->hidden = !supporting;
  v.secondDividerDot->hidden = !supporting;
  v.hitLabel->hidden = !supporting || !action;
  v.plusCue->hidden = !content.showsCompletionCues;
  v.orLabel->hidden = !content.showsCompletionCues;
  v.sendCue->hidden = !content.showsCompletionCues;
  v.accessibilityContent->accessibilityLabel = content.accessibilityAnnouncement();
}

// The tone reaches only the title and the status dot: blue for both as information, a red title
// with an orange dot as a warning.
void NetworkQualityMessageController::applyVisualTone(Content::Tone tone) {
  const bool information = tone == Content::Tone::information;
  views_.titleLabel->textColor = information ? systemBlue() : systemRed();
  views_.statusDot->backgroundColor = information ? systemBlue() : systemOrange();
}

void NetworkQualityMessageController::orderPanelFront() {
  panel_->orderFrontRegardless();
  views_.rootView->setNeedsDisplay();
}

void NetworkQualityMessageController::announceCurrentContentIfNeeded() {
  // Spoken once per lifetime, so a text change within the same kind is not read out. While the
  // panel is suppressed show returns before this call, and the announcement waits for the restore.
  if (announced_) return;
  announced_ = true;
  environment_.announcements->post({content_.accessibilityAnnouncement(), platform::AnnouncementPriority::medium,
                                    platform::Announcements::kApplicationElement});
}

void NetworkQualityMessageController::beginPresentationLifetime(const std::string& reason, Content::Kind kind) {
  // The generation moves first, so a timer task of the previous lifetime that still runs finds
  // itself outdated. Clearing the flags lets a panel that had expired or was fading show again;
  // suppression is kept, and bringing the panel forward is left to show.
  ++presentationGeneration_;
  maximumVisibilityTask_.cancel();
  maximumVisibilityTask_ = {};
  presentationStartedAt = clock_.systemUptimeSeconds();
  fadingOut_ = false;
  maximumDurationReached = false;
  announced_ = false;
  panel_->setAlphaValue(1);
  // A live repair gets no timer. It ends by a recovery hide, by hideImmediately, or when another
  // kind replaces it and starts its own deadline.
  const bool untilRecovery = kind == Content::Kind::liveRepair;
  if (!untilRecovery) scheduleMaximumVisibilityDeadline(presentationGeneration_);
  note("[NetworkQualityUI] action=lifetime_started reason=" + reason + " presentation=" + rawText(kind) +
       " maximumMilliseconds=" + (untilRecovery ? std::string("until_recovery")
                                                 : std::to_string(maximumVisibleMilliseconds_)) +
       " fadeMilliseconds=" + std::to_string(fadeOutMilliseconds_));
}

void NetworkQualityMessageController::scheduleMaximumVisibilityDeadline(uint64_t generation) {
  maximumVisibilityTask_.cancel();
  // The fade is part of the maximum, not added to it. With a maximum of 8000 ms and a fade of 300
  // the first timer fires at 7700 and the panel goes at 8000; with no fade it goes straight away
  // when the first timer fires.
  const int64_t delay = std::max(0, maximumVisibleMilliseconds_ - fadeOutMilliseconds_);
  // The fade's own sleep is a second timer; both answer to the same handle's
  // generation check, so a newer lifetime silences them.
  auto fadeThenExpire = [this, generation] {
    if (generation != presentationGeneration_) return;
    beginMaximumVisibilityFade(generation);
    if (fadeOutMilliseconds_ >= 1) {
      // The second timer takes over the handle of the first, which has already fired, so
      // cancelling that one handle stops whichever phase is pending.
      maximumVisibilityTask_ = after(fadeOutMilliseconds_, [this, generation] {
        if (generation == presentationGeneration_) completeMaximumVisibility(generation);
      });
    } else {
      completeMaximumVisibility(generation);
    }
  };
  maximumVisibilityTask_ = after(delay, fadeThenExpire);
}

void NetworkQualityMessageController::beginMaximumVisibilityFade(uint64_t generation) {
  // The flag below is set even when the panel is suppressed and its alpha is left alone, because a
  // restore during the fade must know not to bring the panel back.
  if (generation != presentationGeneration_ || !presentationStartedAt || maximumDurationReached) return;
  fadingOut_ = true;
  note("[NetworkQualityUI] action=fade_started reason=maximum_duration elapsedMilliseconds=" +
       std::to_string(elapsedMilliseconds()) + " maximumMilliseconds=" + std::to_string(maximumVisibleMilliseconds_));
  // The window system here has no animator: the panel takes the fade's end
  // value, as it stands once the animation has run.
  if (panel_->isVisible() && !suppressed_) panel_->setAlphaValue(0);
}

void NetworkQualityMessageController::completeMaximumVisibility(uint64_t generation) {
  // The last test makes a second call harmless, as when a restore completes the lifetime before
  // the timer does. `presentationStartedAt` is kept on purpose of that state: the presentation is
  // spent but not forgotten, so show can tell a repeated verdict from a first one.
  if (generation != presentationGeneration_ || !presentationStartedAt || maximumDurationReached) return;
  fadingOut_ = false;
  maximumDurationReached = true;
  maximumVisibilityTask_ = {};
  // Ordered out before the alpha returns to 1, so the faded panel does not flash up.
  panel_->orderOut();
  panel_->setAlphaValue(1);
  note("[NetworkQualityUI] action=hidden reason=maximum_duration elapsedMilliseconds=" +
       std::to_string(elapsedMilliseconds()) + " maximumMilliseconds=" + std::to_string(maximumVisibleMilliseconds_));
}

void NetworkQualityMessageController::hideAfterMinimumVisibleDuration() {
  RZ_ASSERT_MAIN_THREAD();
  // Nothing to hide without a presentation. A spent one is reset at once, which lets the next
  // verdict start a new lifetime.
  if (!presentationStartedAt) return;
  if (maximumDurationReached) {
    hideImmediately();
    return;
  }
  // With a minimum of 1500 ms and 400 elapsed the hide waits another 1100. A second recovery in
  // the meantime replaces the timer with one for the same moment, since the rest is counted from
  // the start again.
  const int64_t remaining = minimumVisibleMilliseconds_ - elapsedMilliseconds();
  if (remaining < 1) {
    hideImmediately();
    return;
  }
  const uint64_t generation = ++recoveryHideGeneration_;
  recoveryHideTask_.cancel();
  // show raises this generation as well, so a verdict that arrives during the wait keeps the panel
  // up.
  recoveryHideTask_ = after(remaining, [this, generation] {
    if (generation == recoveryHideGeneration_) hideImmediately();
  });
}

void NetworkQualityMessageController::hideImmediately() {
  RZ_ASSERT_MAIN_THREAD();
  // Both generations move, so neither a deadline nor a waiting recovery hide can act on the next
  // presentation. Suppression is cleared too: the next show is visible unless it is set again.
  ++presentationGeneration_;
  ++recoveryHideGeneration_;
  recoveryHideTask_.cancel();
  recoveryHideTask_ = {};
  maximumVisibilityTask_.cancel();
  maximumVisibilityTask_ = {};
  presentationStartedAt.reset();
  announced_ = false;
  suppressed_ = false;
  fadingOut_ = false;
  maximumDurationReached = false;
  panel_->setAlphaValue(1);
  panel_->orderOut();
}

void NetworkQualityMessageController::setSuppressedForTranscriptHistoryExpansion(bool suppressed) {
  RZ_ASSERT_MAIN_THREAD();
  if (suppressed == suppressed_) return;
  // Remembered even when nothing is being presented, so that a later show stays hidden. The
  // lifetime's clock and timer go on running while the panel is suppressed.
  suppressed_ = suppressed;
  if (!presentationStartedAt) return;
  if (suppressed) {
    panel_->orderOut();
    panel_->setAlphaValue(1);
    note("[NetworkQualityUI] action=hidden reason=transcript_history_expanded remainingMilliseconds=" +
         std::to_string(remainingLifetimeMilliseconds()));
    return;
  }
  // The tests run from the most final state to the least: spent, overdue, fading. Only a
  // presentation that passes all three comes back.
  if (maximumDurationReached) {
    note("[NetworkQualityUI] action=restore_suppressed reason=maximum_duration");
    return;
  }
  // The clock may have passed the maximum before the timer's task has run. The lifetime is then
  // completed here instead of showing the panel for a moment. A live repair is exempt because it
  // has no deadline.
  if (content_.kind != Content::Kind::liveRepair && elapsedMilliseconds() >= maximumVisibleMilliseconds_) {
    completeMaximumVisibility(presentationGeneration_);
    return;
  }
  if (fadingOut_) {
    note("[NetworkQualityUI] action=restore_suppressed reason=maximum_fade");
    return;
  }
  panel_->setAlphaValue(1);
  orderPanelFront();
  note("[NetworkQualityUI] action=restored reason=transcript_history_collapsed remainingMilliseconds=" +
       std::to_string(remainingLifetimeMilliseconds()));
  // Speaks only if show was held back by the suppression; a message already announced in this
  // lifetime stays quiet.
  announceCurrentContentIfNeeded();
}

void NetworkQualityMessageController::reposition(const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
                                                 std::optional<platform::Point> fallbackAnchor) {
  // A suppressed panel is still moved, so it returns to the right place when the suppression ends.
  if (!presentationStartedAt || maximumDurationReached) return;
  applyPlacement(avoiding, fallbackAnchor, "repositioned", "conversation_geometry_changed");
}

// --- Layout and placement -------------------------------------------------------------

double NetworkQualityMessageController::preferredStandaloneWidth() const {
  if (content_.hasAction()) return kDefaultWidth;
  // The 46 points are the 14 for the status dot and its gap plus a margin of 16 on each side. The
  // 19 added for the second text are the divider's 3 with 8 on either side. Texts of 86 and 78
  // points give 86 + 46 + 78 + 19 = 229.
  double width = fittingWidth(*views_.titleLabel) + 46;
  if (content_.showsSupportingText) width += fittingWidth(*views_.finishSpeakingLabel) + 19;
  return std::ceil(width);
}

void NetworkQualityMessageController::resizePanel(double width) {
  const double w = std::max(width, 1.0);
  if (panel_->frame.size != platform::Size{w, kPanelHeight}) {
    panel_->setFrame({panel_->frame.origin, {w, kPanelHeight}}, true);
    views_.rootView->frame = {{0, 0}, {w, kPanelHeight}};
    views_.accessibilityContent->frame = views_.rootView->bounds();
  }
  // Laid out even when the size is unchanged, because the texts may be new.
  layoutInlineContent(w);
}

void NetworkQualityMessageController::layoutInlineContent(double width) {
  laidOut_ = true;
  arrange(width);
}

// Const because the first read of the layout may be what lays it out; the
// frames it sets belong to the views, not to this object's state.
void NetworkQualityMessageController::arrange(double width) const {
  const auto& v = views_;
  const bool supporting = content_.showsSupportingText;
  const bool action = content_.hasAction();
  const bool cues = content_.showsCompletionCues;
  // Without an action text both labels take the panel's full height and centre their own text when
  // painting. Otherwise they are 16 points high and `labelY` centres the frames instead.
  const bool centred = supporting && content_.actionText.empty();
  v.titleLabel->centersTextRectangle = centred;
  v.finishSpeakingLabel->centersTextRectangle = centred;
  const double h = centred ? kPanelHeight : 16;
  const double labelY = (kPanelHeight - h) / 2;

  const double tw = fittingWidth(*v.titleLabel);
  const double lw = fittingWidth(*v.finishSpeakingLabel);
  const double aw = fittingWidth(*v.hitLabel);
  const double ow = fittingWidth(*v.orLabel);
  // The sums must match the frames below: 14 is the dot's 7 and a gap of 7, 19 is a divider of 3
  // between two gaps of 8, and 81 is 5 + 24 + 5 before and 5 + 42 after the "or", less its own
  // width.
  const double total = tw + 14 + (supporting ? lw + 19 : 0) + (action ? aw + 19 : 0) + (cues ? ow + 81 : 0);

  // The row is centred and each later frame starts from the right edge of the one before, so the
  // order of these lines matters. A row wider than the panel starts at a negative x, which
  // layoutFits reports.
  v.statusDot->frame = {{std::floor((width - total) / 2), 14}, {7, 7}};
  v.titleLabel->frame = {{v.statusDot->frame.maxX() + 7, labelY}, {tw, h}};
  v.firstDividerDot->frame = {{v.titleLabel->frame.maxX() + 8, 16}, {3, 3}};
  v.finishSpeakingLabel->frame = {{v.firstDividerDot->frame.maxX() + 8, labelY}, {lw, h}};
  v.secondDividerDot->frame = {{v.finishSpeakingLabel->frame.maxX() + 8, 16}, {3, 3}};
  v.hitLabel->frame = {{v.secondDividerDot->frame.maxX() + 8, labelY}, {aw, h}};
  v.plusCue->frame = {{v.hitLabel->frame.maxX() + 5, 7}, {24, 22}};
  v.plusCueLabel->frame = {{0, 3}, {24, h}};
  v.orLabel->frame = {{v.plusCue->frame.maxX() + 5, labelY}, {ow, h}};
  v.sendCue->frame = {{v.orLabel->frame.maxX() + 5, 7}, {42, 22}};
  v.sendCueLabel->frame = {{0, 3}, {42, h}};

  // Parts the content does not use were placed with the others above and are emptied here, so no
  // stale position remains for drawing or for the diagnostics.
  const Rect zero{};
  if (!supporting) {
    for (auto* view : std::initializer_list<platform::View*>{v.firstDividerDot.get(), v.finishSpeakingLabel.get(),
                                                             v.secondDividerDot.get(), v.hitLabel.get(),
                                                             v.plusCue.get(), v.orLabel.get(), v.sendCue.get()})
      view->frame = zero;
  } else if (content_.actionText.empty()) {
    // The first divider keeps its frame here, since the second label was placed from it.
    for (auto* view : std::initializer_list<platform::View*>{v.secondDividerDot.get(), v.hitLabel.get(),
                                                             v.plusCue.get(), v.orLabel.get(), v.sendCue.get()})
      view->frame = zero;
  }
  // Needed apart from the cases above for content that has an action but no cues, such as "Keep
  // speaking".
  if (!cues) {
    v.plusCue->frame = zero;
    v.orLabel->frame = zero;
    v.sendCue->frame = zero;
  }
  v.rootView->setNeedsDisplay();
}

bool NetworkQualityMessageController::layoutFits() const {
  // Makes sure there are frames to judge, even before the first show.
  layOutOnFirstUse();
  const auto& v = views_;
  const bool supporting = content_.showsSupportingText;
  const bool action = content_.hasAction();
  const bool cues = content_.showsCompletionCues;
  if (!labelFits(*v.titleLabel)) return false;
  if (supporting && !labelFits(*v.finishSpeakingLabel)) return false;
  if (action && !labelFits(*v.hitLabel)) return false;
  if (cues && !labelFits(*v.orLabel)) return false;

  // Collected from left to right, since the overlap test below compares only neighbours. Parts the
  // content does not show are left out; their empty frames would fail that test.
  std::vector<Rect> parts{v.statusDot->frame, v.titleLabel->frame};
  if (supporting) {
    parts.push_back(v.firstDividerDot->frame);
    parts.push_back(v.finishSpeakingLabel->frame);
  }
  if (action) {
    parts.push_back(v.secondDividerDot->frame);
    parts.push_back(v.hitLabel->frame);
  }
  if (cues) {
    parts.push_back(v.plusCue->frame);
    parts.push_back(v.orLabel->frame);
    parts.push_back(v.sendCue->frame);
  }
  const Rect panelBounds{{0, 0}, panel_->frame.size};
  for (const auto& part : parts)
    if (!panelBounds.contains(part)) return false;
  // Edges may touch; only a part that reaches into the next one fails.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i].maxX() > parts[i + 1].minX()) return false;
  if (cues) {
    // The cue labels are tested against the pill's own bounds because their frames are in its
    // coordinates.
    if (!v.plusCue->bounds().contains(v.plusCueLabel->frame)) return false;
    if (!v.sendCue->bounds().contains(v.sendCueLabel->frame)) return false;
  }
  return true;
}

std::string NetworkQualityMessageController::describe(const Rect& rect) {
  // Cuts the fraction off towards zero, so 17.9 is logged as 17; the width and gap in the
  // placement line are rounded instead.
  auto whole = [](double value) { return std::to_string(static_cast<long long>(value)); };
  return whole(rect.minX()) + "," + whole(rect.minY()) + "," + whole(rect.size.width) + "," +
         whole(rect.size.height);
}

std::string NetworkQualityMessageController::layoutDiagnosticDescription() const {
  layOutOnFirstUse();
  const auto& v = views_;
  const auto& frame = panel_->frame;
  return "size=" + std::to_string(static_cast<long long>(frame.size.width)) + "x" +
         std::to_string(static_cast<long long>(frame.size.height)) + " windowFrame=" + describe(frame) +
         " titleFrame=" + describe(v.titleLabel->frame) + " statusDotFrame=" + describe(v.statusDot->frame) +
         " finishSpeakingFrame=" + describe(v.finishSpeakingLabel->frame) +
         " titleRequiredWidth=" + std::to_string(static_cast<long long>(fittingWidth(*v.titleLabel))) +
         " listeningRequiredWidth=" + std::to_string(static_cast<long long>(fittingWidth(*v.finishSpeakingLabel))) +
         " plusCueFrame=" + describe(v.plusCue->frame) + " sendCueFrame=" + describe(v.sendCue->frame) +
         " result=" + (layoutFits() ? "fits" : "clipped");
}

Rect NetworkQualityMessageController::visibleFrameFor(std::optional<platform::Point> point) const {
  const auto screens = environment_.screens ? environment_.screens->screens() : std::vector<platform::Screen>{};
  // The first screen that holds the point wins. A point outside all of them, or none at all, falls
  // back to the first screen, and an empty list to a fixed area, so the placement always has a
  // frame to work in.
  if (point) {
    for (const auto& screen : screens)
      if (screen.visibleFrame.contains(*point)) return screen.visibleFrame;
  }
  if (!screens.empty()) return screens.front().visibleFrame;
  return {{0, 0}, {1000, 700}};
}

void NetworkQualityMessageController::applyPlacement(
    const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
    std::optional<platform::Point> fallbackAnchor, const std::string& action, const std::string& reason) {
  using Kind = NetworkQualityMessagePlacement::ObstacleKind;
  const NetworkQualityMessagePlacement::Obstacle* askAnswer = nullptr;
  const NetworkQualityMessagePlacement::Obstacle* highest = nullptr;
  // The first Ask answer sets the panel's width, and the obstacle with the highest top edge picks
  // the screen. On equal tops the earlier one stays.
  for (const auto& obstacle : avoiding) {
    if (!askAnswer && obstacle.kind == Kind::askAnswer) askAnswer = &obstacle;
    if (!highest || obstacle.frame.maxY() > highest->frame.maxY()) highest = &obstacle;
  }
  // Resized before the placement is worked out, because the origin depends on the panel's size.
  resizePanel(askAnswer ? askAnswer->frame.size.width : preferredStandaloneWidth());

  std::optional<platform::Point> screenPoint = highest ? std::optional(highest->frame.center()) : fallbackAnchor;
  const Rect visible = visibleFrameFor(screenPoint);
  const auto size = panel_->frame.size;
  const auto placed = NetworkQualityMessagePlacement::result(size, avoiding, fallbackAnchor, visible);
  panel_->setFrameOrigin(placed.origin);

  // The set lists each kind once and in sorted order, while the logged count includes every
  // obstacle: two of one kind give one name and a count of 2.
  std::set<std::string> kinds;
  for (const auto& obstacle : avoiding) kinds.insert(NetworkQualityMessagePlacement::rawText(obstacle.kind));
  std::string kindList;
  for (const auto& kind : kinds) kindList += (kindList.empty() ? "" : ",") + kind;
  // Stays true without an Ask answer, as there is no width to match. With one, the panel and every
  // obstacle must be within half a point of its width.
  bool widthMatch = true;
  if (askAnswer) {
    const double target = askAnswer->frame.size.width;
    widthMatch = std::abs(size.width - target) <= 0.5;
    for (const auto& obstacle : avoiding) widthMatch = widthMatch && std::abs(obstacle.frame.size.width - target) <= 0.5;
  }
  note("[NetworkQualityUI] action=" + action + " reason=" + reason + " obstacles=" +
       (kindList.empty() ? "none" : kindList) + " obstacleCount=" + std::to_string(avoiding.size()) +
       " direction=" + NetworkQualityMessagePlacement::rawText(placed.direction) + " relativeTo=" +
       (placed.relativeTo ? NetworkQualityMessagePlacement::rawText(*placed.relativeTo) : "fallback_anchor") +
       " stackWidth=" + std::to_string(rounded(size.width)) + " widthMatch=" + boolText(widthMatch) +
       " gap=" + std::to_string(rounded(placed.gap)) + " intersections=" + std::to_string(placed.intersections) +
       " panelFrame=" + describe({placed.origin, size}) + " visibleFrame=" + describe(visible));
}

}  // namespace rz
