#include "platform/plist.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace rz::platform {

namespace {

// libplist hands out malloc'ed buffers; this releases them on every path.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

struct NodeDeleter {
  void operator()(plist_t node) const {
    if (node) plist_free(node);
  }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Nested containers deeper than this are refused rather than recursed into,
// so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 512;

PlistValue fromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return PlistValue(v != 0);
    }
    case PLIST_UINT: {
      // libplist 2.2 keeps negative integers as their two's complement and
      // offers no way to tell them from unsigned values above INT64_MAX; the
      // signed reading is the one property lists use.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return PlistValue(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return PlistValue(v);
    }
    case PLIST_STRING: {
      // Read with its stored length: libplist's copying reader aborts the
      // process when the text holds a NUL.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (!text) return PlistValue(std::string());
      if (std::memchr(text, '\0', length)) throw std::runtime_error("property list holds a string with a NUL character");
      return PlistValue(std::string(text, length));
    }
    case PLIST_DATE: {
      // Seconds and microseconds since the 2001 reference date.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      auto micros = std::chrono::microseconds(
          (int64_t{sec} + kReferenceDateOffsetSeconds) * 1000000 + int64_t{usec});
      return PlistValue(PlistDate{WallTime(std::chrono::duration_cast<WallTime::duration>(micros))});
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      Malloced<char> owned(raw);
      const auto* bytes = reinterpret_cast<const uint8_t*>(raw);
      return PlistValue(raw ? PlistData(bytes, bytes + length) : PlistData{});
    }
    case PLIST_ARRAY: {
      PlistArray out;
      uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) out.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
      return PlistValue(std::move(out));
    }
    case PLIST_DICT: {
      PlistDictionary out;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      Malloced<void> ownedIter(iter);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        Malloced<char> ownedKey(key);
        if (!item) break;
        out.insert_or_assign(std::string(key ? key : ""), fromNode(item, depth + 1));
      }
      return PlistValue(std::move(out));
    }
    case PLIST_UID:
      throw std::runtime_error("property list holds a keyed-archive UID, which is not supported");
    default:
      throw std::runtime_error("property list holds a value of an unknown type");
  }
}

// Whether a string or dictionary key of the tree holds a NUL. libplist 2.2
// offers no length-aware read of a key (its reader aborts the process on one
// holding a NUL), but its XML writer copies strings and keys by their stored
// length: a NUL in any of them is a NUL byte in the rendering, and nothing
// else it writes holds one.
bool holdsTextWithNul(plist_t root) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  Malloced<char> owned(xml);
  if (!xml) throw std::runtime_error("property list could not be read back");
  return std::memchr(xml, '\0', length) != nullptr;
}

plist_t toNode(const PlistValue& value, int depth);

struct NodeBuilder {
  int depth;
  plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
  plist_t operator()(int64_t v) const { return plist_new_uint(static_cast<uint64_t>(v)); }
  plist_t operator()(double v) const {
    if (!std::isfinite(v)) throw std::runtime_error("a real that is not finite cannot be written");
    return plist_new_real(v);
  }
  plist_t operator()(const std::string& v) const {
    if (v.find('\0') != std::string::npos)
      throw std::runtime_error("a string holding a NUL character cannot be written");
    return plist_new_string(v.c_str());
  }
  plist_t operator()(const PlistDate& v) const {
    auto micros = std::chrono::floor<std::chrono::microseconds>(v.time.time_since_epoch()).count() -
                  kReferenceDateOffsetSeconds * int64_t{1000000};
    int64_t sec = micros / 1000000;
    int64_t usec = micros % 1000000;
    if (usec < 0) {
      usec += 1000000;
      sec -= 1;
    }
    if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
      throw std::runtime_error("a date more than 68 years from 2001 cannot be written");
    return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
  }
  plist_t operator()(const PlistData& v) const {
    return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
  }
  plist_t operator()(const PlistArray& v) const {
    Node array(plist_new_array());
    for (const auto& item : v) plist_array_append_item(array.get(), toNode(item, depth + 1));
    return array.release();
  }
  plist_t operator()(const PlistDictionary& v) const {
    Node dict(plist_new_dict());
    for (const auto& [key, item] : v) {
      if (key.find('\0') != std::string::npos)
        throw std::runtime_error("a key holding a NUL character cannot be written");
      plist_dict_set_item(dict.get(), key.c_str(), toNode(item, depth + 1));
    }
    return dict.release();
  }
};

plist_t toNode(const PlistValue& value, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("property list nested too deeply");
  return std::visit(NodeBuilder{depth}, value.storage());
}

}  // namespace

std::optional<std::string> plistString(const PlistDictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  if (const auto* s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

std::optional<bool> plistBool(const PlistDictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  if (const auto* b = it->second.get<bool>()) return *b;
  return std::nullopt;
}

std::optional<int64_t> plistInteger(const PlistDictionary& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  if (const auto* i = it->second.get<int64_t>()) return *i;
  return std::nullopt;
}

PlistValue parsePlist(const std::string& bytes) {
  if (bytes.empty()) throw std::runtime_error("property list is empty");
  if (bytes.size() > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("property list is too large");
  const auto size = static_cast<uint32_t>(bytes.size());
  const bool binary = plist_is_binary(bytes.data(), size) != 0;
  // XML cannot carry a NUL at all, and libplist would cut a key at one
  // without a word; such a document is refused before it is read.
  if (!binary && bytes.find('\0') != std::string::npos)
    throw std::runtime_error("malformed XML property list: it holds a NUL byte");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), size, &raw);
  Node root(raw);
  if (!root) {
    throw std::runtime_error(binary ? "malformed binary property list"
                                    : "malformed XML property list");
  }
  if (binary && holdsTextWithNul(root.get())) {
    throw std::runtime_error("property list holds a string or key with a NUL character");
  }
  return fromNode(root.get(), 0);
}

std::string serializePlistXML(const PlistValue& value) {
  Node root(toNode(value, 0));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  Malloced<char> owned(xml);
  if (!xml) throw std::runtime_error("property list could not be serialised");
  return std::string(xml, length);
}

}  // namespace rz::platform
