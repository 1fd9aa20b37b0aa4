/*
 * Compares, writes and strictly reads the JSON form of a protected correction. Reading goes key by
 * key: required finds the value, then text, texts or signed64 checks its type and converts it.
 * Whichever check breaks first ends the decoding through fail, whose message carries the key and
 * the rule but not the value.
 */
#include "transcript/ProtectedCorrection.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace rz {

namespace {

using Json = nlohmann::json;

// Order and count matter; only the spelling of each text may differ, within canonical equivalence.
bool equalTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!platform::canonicallyEquivalent(a[i], b[i])) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& key, const char* rule) {
  throw ProtectedCorrectionDecodingError(key + " " + rule);
}

const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) fail(key, "is missing");
  return *it;
}

std::string text(const Json& value, const std::string& key) {
  if (!value.is_string()) fail(key, "is not a string");
  return value.get<std::string>();
}

// Elements are reported by index, so a number in third place of "words" fails as "words[2] is not
// a string".
std::vector<std::string> texts(const Json& value, const std::string& key) {
  if (!value.is_array()) fail(key, "is not an array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(text(value[i], key + "[" + std::to_string(i) + "]"));
  return out;
}

// A whole number in the signed 64-bit range. A number written with a
// fraction or exponent that still names a whole number (1.0, 1e3) counts.
int64_t signed64(const Json& value, const std::string& key) {
  // The library's integer test also accepts unsigned numbers, so these are excluded here and
  // range-checked below before the cast.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) fail(key, "is out of range");
    return static_cast<int64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::floor(d) != d) fail(key, "is not a whole number");
    // The upper bound is 2^63 and excluded, because INT64_MAX has no exact double. Casting a
    // double outside this range would be undefined.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) fail(key, "is out of range");
    return static_cast<int64_t>(d);
  }
  fail(key, "is not a number");
}

}  // namespace

bool operator==(const ProtectedCorrection& a, const ProtectedCorrection& b) {
  return a.startWord == b.startWord && platform::canonicallyEquivalent(a.id, b.id) && equalTexts(a.words, b.words) &&
         equalTexts(a.rejectedWords, b.rejectedWords);
}

void to_json(Json& json, const ProtectedCorrection& correction) {
  json = Json::object();
  json["id"] = correction.id;
  json["startWord"] = correction.startWord;
  json["words"] = correction.words;
  json["rejectedWords"] = correction.rejectedWords;
}

// Decodes into a local and assigns last, so a throw midway leaves the caller's correction as it
// was.
void from_json(const Json& json, ProtectedCorrection& correction) {
  if (!json.is_object()) throw ProtectedCorrectionDecodingError("is not an object");
  ProtectedCorrection decoded;
  decoded.id = text(required(json, "id"), "id");
  decoded.startWord = signed64(required(json, "startWord"), "startWord");
  decoded.words = texts(required(json, "words"), "words");
  decoded.rejectedWords = texts(required(json, "rejectedWords"), "rejectedWords");
  correction = std::move(decoded);
}

}  // namespace rz
