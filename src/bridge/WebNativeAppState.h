#pragma once
// The JSON form of the state pushed to the web pages (WebNativeAppState and
// its nested records, declared in WebInterface.h). The snapshot that fills
// the record is WebInterfaceStateSource::snapshot.
//
// Thread safety: pure; any thread.

#include <nlohmann/json_fwd.hpp>

#include "bridge/WebInterface.h"

namespace rz {

inline constexpr int64_t kCurrentOnboardingVersion = 8;
inline constexpr const char* kSupportedArchitecture = "Apple silicon (macOS 14 or later)";

// Every key present except the absent optional ones (never null).
void to_json(nlohmann::json& json, const WebNativeAppState& state);
// All keys required except developmentBubbleLab, latestNotice and the
// account's provider, displayName and email (missing or null = absent);
// unknown keys ignored; every value of its type. Throws
// nlohmann::json::exception (or std::invalid_argument for an unknown
// surface or permission status).
void from_json(const nlohmann::json& json, WebNativeAppState& state);

void to_json(nlohmann::json& json, const WebPermissionState& state);
void from_json(const nlohmann::json& json, WebPermissionState& state);

}  // namespace rz
