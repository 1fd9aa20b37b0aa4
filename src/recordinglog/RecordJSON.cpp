#include "recordinglog/RecordJSON.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace rz::recordjson {

using json = nlohmann::json;

json parseObject(std::string_view text) {
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) throw DecodingError("not a JSON object");
  return parsed;
}

const json& required(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) throw DecodingError(std::string("missing ") + key);
  return *found;
}

const json* optional(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::string text(const json& value, const char* key) {
  if (!value.is_string()) throw DecodingError(std::string(key) + " is not a string");
  return value.get<std::string>();
}

int64_t integer(const json& value, const char* key) {
  if (!value.is_number_integer()) throw DecodingError(std::string(key) + " is not an integer");
  return value.get<int64_t>();
}

double number(const json& value, const char* key) {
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
  auto& fields = object["fields"] = json::object();
  for (const auto& [key, value] : event.fields) fields.emplace(key, value);
  return object;
}

namespace {

void appendInteger(std::string& out, int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

// Printable ASCII but the quote and the backslash (every id, kind, code and
// most dictated text) is copied between quotes; anything else goes through
// the encoder, which escapes it and refuses bytes that are not UTF-8.
void appendText(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(std::string(text)).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string numberText(double value) {
  if (!std::isfinite(value)) return "null";
  // The encoder's own shortest form ("1.0", "1e+16"), so the bytes match.
  std::array<char, 64> buffer;
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

// The members in the encoder's (sorted) order; the fields are a sorted map
// already.
void appendEvent(std::string& out, const LocalRecordingLog::Event& event, std::string_view timestamp) {
  std::size_t length = 140 + event.recording.size() + event.kind.size() + timestamp.size();
  for (const auto& [key, value] : event.fields) length += key.size() + value.size() + 6;
  out.reserve(out.size() + length);
  out += "{\"elapsedMilliseconds\":";
  appendInteger(out, event.elapsedMilliseconds);
  out += ",\"fields\":{";
  bool first = true;
  for (const auto& [key, value] : event.fields) {
    if (!first) out += ',';
    first = false;
    appendText(out, key);
    out += ':';
    appendText(out, value);
  }
  out += "},\"kind\":";
  appendText(out, event.kind);
  out += ",\"recording\":";
  appendText(out, event.recording);
  out += ",\"schemaVersion\":";
  appendInteger(out, event.schemaVersion);
  out += ",\"sequence\":";
  appendInteger(out, event.sequence);
  out += ",\"timestamp\":";
  out += timestamp;
  out += '}';
}

}  // namespace rz::recordjson
