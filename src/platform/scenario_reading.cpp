/*
 * Turns parsed JSON into checked C++ values and, in the other direction, writes the desktop's
 * state out as JSON. Each reader takes a value together with its place, a slash-separated path
 * that grows as reading goes deeper, and the first problem throws a Failure naming that place. The
 * small readers check type and range; those for rectangles, points and network paths are built
 * from them, so a caller gets either a complete value or an exception. No state is kept between
 * calls.
 */
#include "platform/scenario_parser.h"

#include <cmath>

#include "platform/crypto.h"
#include "platform/files.h"

namespace rz::platform::scenario::detail {

// Never returns, so a reader can use the value straight after its check without an else branch.
[[noreturn]] void fail(const std::string& place, const std::string& reason) { throw Failure{place, reason}; }

// Nested calls build the path: at(at("", "a"), 2) gives "/a/2".
std::string at(const std::string& place, const std::string& key) { return place + "/" + key; }
std::string at(const std::string& place, std::size_t index) { return place + "/" + std::to_string(index); }

// The object at `place`, with no key outside `keys`.
const json& object(const json& value, const std::string& place, std::initializer_list<const char*> keys) {
  // The root's place is the empty string, shown as "/" so that the message still names something.
  if (!value.is_object()) fail(place.empty() ? "/" : place, "expected an object");
  for (const auto& [key, ignored] : value.items()) {
    bool known = false;
    for (const char* allowed : keys) known = known || key == allowed;
    // Without this a misspelt optional key would go unnoticed, since member() reports it merely as
    // absent.
    if (!known) fail(at(place, key), "unknown key");
  }
  return value;
}

// Null means the key is absent; a key holding JSON null gives a valid pointer, which the type
// checks then refuse. The pointer refers into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& array(const json& value, const std::string& place) {
  if (!value.is_array()) fail(place, "expected an array");
  return value;
}

std::string text(const json& value, const std::string& place) {
  if (!value.is_string()) fail(place, "expected a string");
  return value.get<std::string>();
}

bool boolean(const json& value, const std::string& place) {
  if (!value.is_boolean()) fail(place, "expected true or false");
  return value.get<bool>();
}

// Both bounds are inclusive. A number written with a fraction, even 3.0, is refused rather than
// rounded.
int64_t integer(const json& value, const std::string& place, int64_t minimum, int64_t maximum) {
  if (!value.is_number_integer()) fail(place, "expected an integer");
  // Values above INT64_MAX are held unsigned and would wrap in the signed read below:
  // 18446744073709551615 would become -1 and could pass the range check.
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    fail(place, "out of range");
  }
  const int64_t number = value.get<int64_t>();
  if (number < minimum || number > maximum) {
    fail(place, "out of range " + std::to_string(minimum) + "..." + std::to_string(maximum));
  }
  return number;
}

double number(const json& value, const std::string& place, double minimum, double maximum) {
  if (!value.is_number()) fail(place, "expected a number");
  const double result = value.get<double>();
  // NaN compares false against both bounds, so the range tests alone would let it through.
  if (!std::isfinite(result) || result < minimum || result > maximum) fail(place, "out of range");
  return result;
}

// Accepts zero up to one hour.
Duration milliseconds(const json& value, const std::string& place) {
  return std::chrono::milliseconds(integer(value, place, 0, 3'600'000));
}

std::vector<double> numbers(const json& value, const std::string& place, std::size_t count) {
  // Must come before the size check: an object also has a size, so one with `count` members would
  // pass it.
  array(value, place);
  if (value.size() != count) fail(place, "expected " + std::to_string(count) + " numbers");
  std::vector<double> result;
  for (std::size_t i = 0; i < count; ++i) result.push_back(number(value[i], at(place, i), -1e7, 1e7));
  return result;
}

// Order is x, y, width, height. The origin may be negative and a size may be zero: [-10, 20, 300,
// 0] is accepted.
Rect rect(const json& value, const std::string& place) {
  auto n = numbers(value, place, 4);
  if (n[2] < 0 || n[3] < 0) fail(place, "negative size");
  return Rect{{n[0], n[1]}, {n[2], n[3]}};
}

Point point(const json& value, const std::string& place) {
  auto n = numbers(value, place, 2);
  return Point{n[0], n[1]};
}

MicrophoneAuthorizationStatus authorization(const json& value, const std::string& place) {
  return oneOf<MicrophoneAuthorizationStatus>(value, place,
                                              {{"authorized", MicrophoneAuthorizationStatus::authorized},
                                               {"denied", MicrophoneAuthorizationStatus::denied},
                                               {"notDetermined", MicrophoneAuthorizationStatus::notDetermined},
                                               {"restricted", MicrophoneAuthorizationStatus::restricted}});
}

// Every key is optional; one left out keeps the default that NetworkPath starts with.
NetworkPath networkPath(const json& value, const std::string& place) {
  object(value, place, {"status", "interfaces", "expensive", "constrained"});
  NetworkPath path;
  if (auto status = member(value, "status")) {
    path.status = oneOf<NetworkPathStatus>(*status, at(place, "status"),
                                           {{"satisfied", NetworkPathStatus::satisfied},
                                            {"unsatisfied", NetworkPathStatus::unsatisfied},
                                            {"requiresConnection", NetworkPathStatus::requiresConnection}});
    // An unsatisfied path loses its default interfaces and protocol support. This has to precede
    // the "interfaces" key, so that interfaces listed explicitly still end up in the result.
    if (path.status == NetworkPathStatus::unsatisfied) {
      path.interfaces.clear();
      path.supportsDNS = path.supportsIPv4 = path.supportsIPv6 = false;
    }
  }
  if (auto interfaces = member(value, "interfaces")) {
    const auto where = at(place, "interfaces");
    // The given list replaces the defaults instead of adding to them, so an empty list leaves no
    // interfaces.
    path.interfaces.clear();
    for (std::size_t i = 0; i < array(*interfaces, where).size(); ++i) {
      path.interfaces.push_back(oneOf<NetworkInterfaceKind>((*interfaces)[i], at(where, i),
                                                            {{"wifi", NetworkInterfaceKind::wifi},
                                                             {"wiredEthernet", NetworkInterfaceKind::wiredEthernet},
                                                             {"cellular", NetworkInterfaceKind::cellular},
                                                             {"loopback", NetworkInterfaceKind::loopback},
                                                             {"other", NetworkInterfaceKind::other}}));
    }
  }
  if (auto expensive = member(value, "expensive")) path.isExpensive = boolean(*expensive, at(place, "expensive"));
  if (auto constrained = member(value, "constrained")) {
    path.isConstrained = boolean(*constrained, at(place, "constrained"));
  }
  return path;
}

// Joins paths only, without checking that anything exists: "log.txt" in folder /a gives
// /a/log.txt, while /b/log.txt stays as it is.
std::filesystem::path resolve(const std::filesystem::path& folder, const std::string& path) {
  std::filesystem::path given(path);
  return given.is_absolute() ? given : folder / given;
}

// What a watcher outside the process cannot ask the desktop itself: every
// described element's value and the pasteboard's items, as they are at that
// moment. Written whole (a reader polling for the file never sees half of
// it); binary representations travel as base64.
void writeReport(SimulatedDesktop& desktop, const Handles& handles, const std::filesystem::path& path) {
  json elements = json::object();
  for (const auto& [id, element] : handles) {
    std::optional<std::string> value;
    // Used only to read: the callback copies the value out and changes nothing. It writes to a
    // local by reference, so it has to run before updateElement returns.
    desktop.updateElement(element, [&value](ax::ElementDescription& description) { value = description.value; });
    // An element whose value was not obtained is still listed, as null, so a reader can tell it
    // from an id that was never described.
    elements[id] = value ? json(*value) : json(nullptr);
  }
  json items = json::array();
  for (const auto& item : desktop.pasteboard().items()) {
    json representations = json::array();
    for (const auto& representation : item.representations) {
      json entry = {{"type", representation.type}};
      // A representation without data is still listed, with its type alone.
      if (representation.data) {
        const auto& bytes = *representation.data;
        // Plain text is also given readable; every type keeps its exact bytes.
        if (representation.type == "public.utf8-plain-text") {
          // Invalid UTF-8 comes out replaced rather than ending the report.
          entry["text"] = json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace));
        }
        entry["base64"] = base64Encode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      }
      representations.push_back(std::move(entry));
    }
    items.push_back(std::move(representations));
  }
  // The result of the write below is discarded, so a report that could not be written raises no
  // error here.
  json report = {{"elements", std::move(elements)}, {"pasteboard", std::move(items)}};
  (void)files::atomicWrite(path, report.dump(2) + "\n", 0644);
}

}  // namespace rz::platform::scenario::detail
