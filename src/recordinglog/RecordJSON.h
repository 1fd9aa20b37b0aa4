#pragma once
// The JSON of the records the recording log and the evidence archive keep:
// members looked up strictly, each of the type it must have. Internal to
// recordinglog/ (it brings nlohmann-json with it).
//
// Threading: pure functions; any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recordinglog/LocalRecordingLog.h"

namespace rz::recordjson {

class DecodingError : public std::invalid_argument {
 public:
  explicit DecodingError(const std::string& what) : std::invalid_argument("stored record: " + what) {}
};

// Throws DecodingError for anything but one JSON object.
nlohmann::json parseObject(std::string_view text);
// A member that is missing or null throws; an optional one answers none.
const nlohmann::json& required(const nlohmann::json& object, const char* key);
nlohmann::json& required(nlohmann::json& object, const char* key);
const nlohmann::json* optional(const nlohmann::json& object, const char* key);
// The value as its type, or DecodingError naming `key`.
std::string text(const nlohmann::json& value, const char* key);
// The same, its text moved out of a value read only once.
std::string takeText(nlohmann::json& value, const char* key);
int64_t integer(const nlohmann::json& value, const char* key);
double number(const nlohmann::json& value, const char* key);
bool boolean(const nlohmann::json& value, const char* key);
std::vector<std::string> texts(const nlohmann::json& value, const char* key);

// An event's members; "timestamp" as seconds since 2001.
nlohmann::json eventObject(const LocalRecordingLog::Event& event);

}  // namespace rz::recordjson
