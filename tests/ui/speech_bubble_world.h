/*
 * Builds one streaming bubble and its outline on a simulated desktop whose clock a test moves by
 * hand. The constructor binds the virtual main thread to the test's own thread and gives both
 * objects the same scheduler and runner. From then on the bubble's callbacks append render
 * receipts and visible transcripts to the world's lists, which a test reads after advancing time.
 */
#pragma once
// A speech bubble on a simulated desktop, on virtual time, with its log
// captured: what the bubble tests share.

#include <memory>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "support/test_world.h"

namespace rz::test {

struct RenderWorld {
  explicit RenderWorld(std::vector<platform::Screen> screens = {},
                       DevelopmentStreamingBubbleLabConfiguration configuration =
                           DevelopmentStreamingBubbleLabConfiguration::startConfiguration()) {
    time.mainThread().bindToCurrentThread();
    if (!screens.empty()) desktop.screens().setScreens(screens);
    auto environment = DevelopmentStreamingBubbleEnvironment::of(desktop, time.scheduler(), time.mainThread());
    outline = SpeechBubbleOutlineView::make({}, {desktop.display(), environment.scheduler, environment.runner});
    bubble = std::make_shared<DevelopmentStreamingBubbleController>(
        environment, configuration, 1000, DevelopmentSpeechIndicatorTiming{188, 88, 68, 34, 68, 100}, true, outline);
    // Both callbacks hold this world's address, so the world must stay where it was built while
    // the bubble can still call them.
    bubble->onDidRender = [this](const DevelopmentBubbleRenderReceipt& r) { receipts.push_back(r); };
    bubble->onVisibleTranscriptChange = [this](const std::string& text) { readable.push_back(text); };
  }
  void advance(platform::Duration by) {
    time.scheduler().advance(by, [&] { time.drain(); });
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  std::string shown() const {
    std::string text;
    for (const auto& word : bubble->reveal().words()) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  test::TestWorld time;
  test::CapturedDiagnostics diagnostics;
  // Bound from time during construction, which follows declaration order, so time has to stay
  // declared above it.
  platform::SimulatedDesktop& desktop = time.desktop();
  std::shared_ptr<SpeechBubbleOutlineView> outline;
  std::shared_ptr<DevelopmentStreamingBubbleController> bubble;
  std::vector<DevelopmentBubbleRenderReceipt> receipts;
  std::vector<std::string> readable;
};

}  // namespace rz::test
