/*
 * Reads typed values out of JSON text and encodes a log event as a JSON object. A caller parses
 * the text, looks a member up as required or optional, then hands it to a converter that checks
 * its JSON type first. Bad text, a missing required member or a wrong type throws DecodingError,
 * the last two naming the key. No state is kept between calls.
 */
#include "recordinglog/RecordJSON.h"

namespace rz::recordjson {

using json = nlohmann::json;

json parseObject(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so it
  // fails the same check as valid text like [1].
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) throw DecodingError("not a JSON object");
  return parsed;
}

const json& required(const json& object, const char* key) {
  const auto found = object.find(key);
  // A member present but null counts as missing.
  if (found == object.end() || found->is_null()) throw DecodingError(std::string("missing ") + key);
  return *found;
}

json& required(json& object, const char* key) {
  // Casting const away is sound because the caller's object is itself mutable.
  return const_cast<json&>(required(static_cast<const json&>(object), key));
}

// The pointer refers into the object, so it must not outlive it.
const json* optional(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string text(const json& value, const char* key) {
  if (!value.is_string()) throw DecodingError(std::string(key) + " is not a string");
  return value.get<std::string>();
}

std::string takeText(json& value, const char* key) {
  if (!value.is_string()) throw DecodingError(std::string(key) + " is not a string");
  // Moves the string out instead of copying, so the member's text must not be relied on
  // afterwards.
  return std::move(value.get_ref<std::string&>());
}

int64_t integer(const json& value, const char* key) {
  // Judged by JSON type, not value: 3 passes, 3.0 does not.
  if (!value.is_number_integer()) throw DecodingError(std::string(key) + " is not an integer");
  return value.get<int64_t>();
}

double number(const json& value, const char* key) {
  // Integers pass too: 3 is returned as 3.0.
  if (!value.is_number()) throw DecodingError(std::string(key) + " is not a number");
  return value.get<double>();
}

bool boolean(const json& value, const char* key) {
  if (!value.is_boolean()) throw DecodingError(std::string(key) + " is not a Boolean");
  return value.get<bool>();
}

std::vector<std::string> texts(const json& value, const char* key) {
  if (!value.is_array()) throw DecodingError(std::string(key) + " is not an array");
  std::vector<std::string> out;
  // One element that is not a string fails the whole array, under the array's key; an empty array
  // gives an empty vector.
  for (const auto& element : value) out.push_back(text(element, key));
  return out;
}

// Built member by member: a braced list would make a two-element array of
// each member first, and every event is encoded this way at least once.
json eventObject(const LocalRecordingLog::Event& event) {
  json object(json::value_t::object);
  object["schemaVersion"] = event.schemaVersion;
  object["recording"] = event.recording;
  object["sequence"] = event.sequence;
  object["timestamp"] = event.timestamp;
  object["elapsedMilliseconds"] = event.elapsedMilliseconds;
  object["kind"] = event.kind;
  // Set to an empty object first, so an event without fields still carries {} rather than null.
  auto& fields = object["fields"] = json::object();
  for (const auto& [key, value] : event.fields) fields.emplace(key, value);
  return object;
}

}  // namespace rz::recordjson
