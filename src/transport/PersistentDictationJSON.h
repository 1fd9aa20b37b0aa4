#pragma once
// A member of a persistent-connection envelope read as the wire gives it,
// for the files of PersistentDictationTransport. Any thread.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace rz::persistent_dictation {

inline std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace rz::persistent_dictation
