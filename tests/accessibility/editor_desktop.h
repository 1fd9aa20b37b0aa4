#pragma once
// The desktop most target-model tests start from: an editor with its window
// (number 7, Quartz frame 100,100 800×600), another application the user may
// switch to, and the system search application.

#include <cstdint>
#include <filesystem>

#include "platform/desktop.h"

namespace rz::test {

inline constexpr int32_t kEditor = 501, kOther = 502, kSpotlight = 504;

inline void addEditorOtherAndSpotlight(platform::SimulatedDesktop& desktop) {
  desktop.accessibility().setTrusted(true);
  desktop.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
  desktop.addApplication({.pid = kOther, .bundleIdentifier = "com.example.other", .localizedName = "Other"});
  desktop.addApplication({.pid = kSpotlight, .bundleIdentifier = "com.apple.Spotlight", .localizedName = "Spotlight",
                          .bundleURL = std::filesystem::path("/System/Library/CoreServices/Spotlight.app")});
  desktop.addWindow({.number = 7, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}});
}

}  // namespace rz::test
