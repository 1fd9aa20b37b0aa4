#pragma once
// The cursor message capsule (short messages beside the pointer) and the
// stores that decide how often it speaks per application. The capsule's
// panel exists (hidden); its messages come with the capsule itself.
//
// Thread safety: main thread only.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/settings_store.h"
#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

// An image of the bundle's resources (name and where it was found).
struct BundleImage {
  std::string name;
  std::filesystem::path path;
  platform::Size size;
  bool isTemplate = false;
};

struct CursorMessageBrandIconPolicy {
  static constexpr const char* kResourceName = "RirerezuduMenuBarTemplate@2x.png";
  // The menu-bar template image of the bundle, 18 by 18 points, as a
  // template; none when missing or not a PNG image.
  static std::optional<BundleImage> loadImage(const platform::Bundle& bundle);
};

class CursorMessageCapsuleController {
 public:
  CursorMessageCapsuleController(int glassStrengthPercent, std::optional<BundleImage> brandIcon);
  ~CursorMessageCapsuleController();
  CursorMessageCapsuleController(const CursorMessageCapsuleController&) = delete;
  CursorMessageCapsuleController& operator=(const CursorMessageCapsuleController&) = delete;

  const std::shared_ptr<platform::Window>& panel() const { return panel_; }
  int glassStrengthPercent() const { return glassStrengthPercent_; }
  const std::optional<BundleImage>& brandIcon() const { return brandIcon_; }
  const std::optional<CursorMessage>& currentMessage() const { return current_; }

  // Clears the current message and pending callbacks; `reportInterruption`
  // tells their owner the message was cut short. The caller then orders the
  // panel out.
  void resetPresentation(bool reportInterruption);
  // Told of an interrupted message (diagnostic id).
  std::function<void(const std::string&)> onInterruption;

 private:
  int glassStrengthPercent_;
  std::optional<BundleImage> brandIcon_;
  std::shared_ptr<platform::Window> panel_;
  std::optional<CursorMessage> current_;
};

struct CursorMessageApplicationDictationActivityStore {
  platform::UserDefaults* defaults = nullptr;
  std::string key;
  std::function<platform::WallTime()> currentDate;
  std::map<std::string, platform::WallTime> sessionLastUseDates;
};

struct CursorMessageApplicationPresentationStore {
  platform::UserDefaults* defaults = nullptr;
  std::string key;
  std::string cooldownKey;
  std::function<platform::WallTime()> currentDate;
  CursorMessageApplicationDictationActivityStore activityStore;
  std::set<std::string> pendingPersistentClaimTokens;
  std::map<std::string, platform::WallTime> sessionClaimDates;
};

}  // namespace rz
