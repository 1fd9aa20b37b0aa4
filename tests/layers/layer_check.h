#pragma once
// Checks the source tree against the layer order that src/CMakeLists.txt
// writes down (`set(RZ_LAYERS ...)`, one quoted line a tier, lowest first):
// every `#include "..."` of a source file and every library's dependencies
// must point at a folder listed before the file's own folder, or at the
// folder itself.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rz::test {

struct LayerViolation {
  std::string file;  // relative to the checked root, or the build file's name
  int line = 0;
  std::string what;

  std::string describe() const;
};

class LayerOrder {
 public:
  // Reads `set(RZ_LAYERS ...)` from a build file's text; nothing when the
  // list is missing or names no folder.
  static std::optional<LayerOrder> parse(const std::string& buildFileText);

  // The folder (a layer name) holding a path relative to the source root:
  // the longest listed folder the path starts with, component by component.
  std::optional<std::string> folderOf(const std::filesystem::path& relative) const;
  // The position of a folder in the order, lowest first.
  std::optional<std::size_t> rank(const std::string& folder) const;
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;
  std::map<std::string, std::size_t> rank_;
};

// Every quoted include under `sourceRoot` that goes against the order.
std::vector<LayerViolation> checkIncludes(const std::filesystem::path& sourceRoot,
                                          const LayerOrder& order);
// Every library dependency of the build file that goes against the order,
// and every library linked back by hand.
std::vector<LayerViolation> checkLibraries(const std::string& buildFileText,
                                           const std::string& buildFileName,
                                           const LayerOrder& order);

}  // namespace rz::test
