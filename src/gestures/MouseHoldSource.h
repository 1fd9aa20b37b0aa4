#pragma once
// Which kind of pointing device produced a press, from the registry
// properties of the HID device that sent it. Only a mouse may arm a hold;
// trackpads have their own gesture, and discovery keeps only trackpads.
//
// Thread safety: any thread; no state of its own.

#include <optional>
#include <string>

#include "platform/events.h"
#include "platform/multitouch.h"

namespace rz {

enum class MouseHoldSource { mouse, trackpad, unknown };

const char* rawText(MouseHoldSource source);
std::optional<MouseHoldSource> mouseHoldSourceFromRawText(const std::string& text);

struct MouseHoldSourceClassifier {
  // The first matching rule of ten decides; anything malformed reads as
  // absent.
  static MouseHoldSource classify(const platform::PropertyDictionary& properties);
  // Walks from the event's sender towards the root (at most 16 entries) to
  // the first HID device and classifies it; `unknown` whenever that fails.
  static MouseHoldSource identify(const std::optional<platform::InputEvent>& event,
                                  const platform::DeviceRegistry& registry);
};

}  // namespace rz
