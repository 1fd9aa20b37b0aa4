#include "platform/accessibility.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/scenario.h"
#include "platform/side_effects.h"

namespace rz::platform::ax {

namespace {

struct State {
  bool trusted = false;
  bool grantOnPrompt = false;
  int32_t elementReadError = kSuccess;
  bool pointerReadable = true;
  uint64_t nextIdentity = 1;
  std::vector<std::pair<uint64_t, ElementDescription>> elements;  // bottom first
  std::optional<Element> focused;
};

std::mutex gLock;

bool envFlag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

// The state a fresh process starts with: the scenario's "accessibility"
// section ({"trusted", "grantOnPrompt", "elementReadError"}), then the
// environment, which wins.
State initialState() {
  State state;
  if (auto section = scenario::section("accessibility")) {
    auto json = nlohmann::json::parse(*section, nullptr, false);
    if (json.is_object()) {
      if (auto it = json.find("trusted"); it != json.end() && it->is_boolean()) state.trusted = it->get<bool>();
      if (auto it = json.find("grantOnPrompt"); it != json.end() && it->is_boolean())
        state.grantOnPrompt = it->get<bool>();
      if (auto it = json.find("elementReadError"); it != json.end() && it->is_number_integer())
        state.elementReadError = it->get<int32_t>();
    }
  }
  if (std::getenv("RIREREZUDU_SIM_AX_TRUSTED")) state.trusted = envFlag("RIREREZUDU_SIM_AX_TRUSTED");
  if (std::getenv("RIREREZUDU_SIM_AX_GRANT_ON_PROMPT"))
    state.grantOnPrompt = envFlag("RIREREZUDU_SIM_AX_GRANT_ON_PROMPT");
  if (const char* error = std::getenv("RIREREZUDU_SIM_AX_ELEMENT_ERROR")) {
    char* end = nullptr;
    long value = std::strtol(error, &end, 10);
    if (end != error && *end == '\0') state.elementReadError = static_cast<int32_t>(value);
  }
  return state;
}

State& state() {
  static State instance = initialState();
  return instance;
}

}  // namespace

bool isProcessTrustedWithOptions(bool prompt) {
  std::lock_guard guard(gLock);
  auto& s = state();
  if (prompt && !s.trusted) {
    if (s.grantOnPrompt) s.trusted = true;
    SideEffectJournal::shared().record("accessibilityPrompt", {{"trusted", s.trusted ? "true" : "false"}});
  }
  return s.trusted;
}

bool isProcessTrusted() { return isProcessTrustedWithOptions(false); }

ElementRead elementAtPosition(Point quartzPoint) {
  std::lock_guard guard(gLock);
  auto& s = state();
  if (!s.trusted) return {std::nullopt, kAPIDisabled};
  if (s.elementReadError != kSuccess) return {std::nullopt, s.elementReadError};
  for (auto it = s.elements.rbegin(); it != s.elements.rend(); ++it) {
    if (it->second.frame && it->second.frame->contains(quartzPoint)) {
      return {Element{it->first, it->second.pid}, kSuccess};
    }
  }
  return {std::nullopt, kNoValue};
}

ElementRead focusedElement() {
  std::lock_guard guard(gLock);
  auto& s = state();
  if (!s.trusted) return {std::nullopt, kAPIDisabled};
  if (s.elementReadError != kSuccess) return {std::nullopt, s.elementReadError};
  if (!s.focused) return {std::nullopt, kNoValue};
  return {s.focused, kSuccess};
}

std::optional<Point> currentPointerQuartzLocation() {
  {
    std::lock_guard guard(gLock);
    if (!state().pointerReadable) return std::nullopt;
  }
  // The desktop's pointer is in bottom-left coordinates; Quartz flips them
  // against the primary screen.
  auto screen = desktop::mainScreen();
  auto p = desktop::pointerLocation();
  if (!screen) return std::nullopt;
  return Point{p.x, screen->frame.maxY() - p.y};
}

std::optional<ElementDescription> describe(const Element& element) {
  std::lock_guard guard(gLock);
  for (const auto& [identity, description] : state().elements) {
    if (identity == element.identity) return description;
  }
  return std::nullopt;
}

int32_t setSelectedTextRange(const Element& element, std::pair<int64_t, int64_t> range) {
  std::lock_guard guard(gLock);
  auto& s = state();
  if (!s.trusted) return kAPIDisabled;
  for (auto& [identity, description] : s.elements) {
    if (identity != element.identity) continue;
    if (!description.selectedTextRangeSettable) return kAttributeUnsupported;
    description.selectedTextRange = range;
    return kSuccess;
  }
  return kInvalidUIElement;
}

void setTrusted(bool trusted) {
  std::lock_guard guard(gLock);
  state().trusted = trusted;
}

void setGrantOnPrompt(bool grant) {
  std::lock_guard guard(gLock);
  state().grantOnPrompt = grant;
}

void setElementReadError(int32_t error) {
  std::lock_guard guard(gLock);
  state().elementReadError = error;
}

void setPointerLocationReadable(bool readable) {
  std::lock_guard guard(gLock);
  state().pointerReadable = readable;
}

Element addElement(ElementDescription description) {
  std::lock_guard guard(gLock);
  auto& s = state();
  const uint64_t identity = s.nextIdentity++;
  const int32_t pid = description.pid;
  s.elements.emplace_back(identity, std::move(description));
  return Element{identity, pid};
}

void removeAllElements() {
  std::lock_guard guard(gLock);
  state().elements.clear();
  state().focused.reset();
}

void setFocusedElement(std::optional<Element> element) {
  std::lock_guard guard(gLock);
  state().focused = element;
}

void resetForTesting() {
  std::lock_guard guard(gLock);
  state() = initialState();
}

}  // namespace rz::platform::ax
