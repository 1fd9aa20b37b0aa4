#pragma once
// The connection-quality message panel ("slow connection" and the like). The
// panel exists (hidden) from construction; what it says and when comes with
// the network-quality subsystem, and until then nothing is presented, so
// `presentationStartedAt` stays none.
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/views.h"
#include "ui/bubble/NetworkQualityMessagePlacement.h"

namespace rz {

class NetworkQualityMessageController {
 public:
  // `now` defaults to the runtime's uptime clock.
  NetworkQualityMessageController(int minimumVisibleMilliseconds, int maximumVisibleMilliseconds,
                                  int fadeOutMilliseconds,
                                  std::function<platform::Duration()> now = {});
  ~NetworkQualityMessageController();
  NetworkQualityMessageController(const NetworkQualityMessageController&) = delete;
  NetworkQualityMessageController& operator=(const NetworkQualityMessageController&) = delete;

  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  // When the message on screen was presented (uptime); none when none is.
  std::optional<platform::Duration> presentationStartedAt;
  bool maximumDurationReached = false;
  bool suppressedForTranscriptHistoryExpansion() const { return suppressed_; }

  int minimumVisibleMilliseconds() const { return minimumVisibleMilliseconds_; }
  int maximumVisibleMilliseconds() const { return maximumVisibleMilliseconds_; }
  int fadeOutMilliseconds() const { return fadeOutMilliseconds_; }

  // Places the message beside the obstacles within the visible frame, else at
  // the fallback anchor, logging the action and reason. Without a message on
  // screen there is nothing to place.
  void applyPlacement(const std::vector<NetworkQualityMessagePlacement::Obstacle>& avoiding,
                      std::optional<platform::Point> fallbackAnchor, const std::string& action,
                      const std::string& reason);
  // Hides the message while the transcript history is expanded.
  void setSuppressedForTranscriptHistoryExpansion(bool suppressed);

 private:
  int minimumVisibleMilliseconds_;
  int maximumVisibleMilliseconds_;
  int fadeOutMilliseconds_;
  std::function<platform::Duration()> now_;
  std::shared_ptr<platform::Window> panel_;
  bool suppressed_ = false;
};

}  // namespace rz
