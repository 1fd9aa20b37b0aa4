#pragma once
// Property-list values with their types kept: a Boolean true and the string
// "true" differ. Read and written as XML (or binary, on read) with libplist.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace rz::platform {

class PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;
struct PlistDate {
  WallTime time;
  bool operator==(const PlistDate&) const = default;
};
using PlistData = std::vector<uint8_t>;

class PlistValue {
 public:
  using Storage = std::variant<bool, int64_t, double, std::string, PlistDate, PlistData,
                               PlistArray, PlistDictionary>;
  PlistValue() : value_(PlistDictionary{}) {}
  PlistValue(bool v) : value_(v) {}
  PlistValue(int v) : value_(int64_t{v}) {}
  PlistValue(int64_t v) : value_(v) {}
  PlistValue(double v) : value_(v) {}
  PlistValue(const char* v) : value_(std::string(v)) {}
  PlistValue(std::string v) : value_(std::move(v)) {}
  PlistValue(PlistDate v) : value_(v) {}
  PlistValue(PlistData v) : value_(std::move(v)) {}
  PlistValue(PlistArray v) : value_(std::move(v)) {}
  PlistValue(PlistDictionary v) : value_(std::move(v)) {}

  const Storage& storage() const { return value_; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value_); }
  bool operator==(const PlistValue&) const = default;

 private:
  Storage value_;
};

// Typed reads of one key of a dictionary; nothing when the key is missing or
// holds another type.
std::optional<std::string> plistString(const PlistDictionary& dict, const std::string& key);
std::optional<bool> plistBool(const PlistDictionary& dict, const std::string& key);
std::optional<int64_t> plistInteger(const PlistDictionary& dict, const std::string& key);

// Parses a property list (XML or binary). Throws std::runtime_error with a
// readable reason on malformed input; a string or key holding a NUL counts
// as malformed (no value here can hold one, and it could not be written
// back).
PlistValue parsePlist(const std::string& bytes);
// Serialises to XML. XML dates hold whole seconds (libplist writes no
// fraction); binary input keeps microseconds. Throws std::runtime_error for
// what a property list cannot hold: a real that is not finite, a NUL in a
// string or key, a date more than 68 years from 2001.
std::string serializePlistXML(const PlistValue& value);

}  // namespace rz::platform
