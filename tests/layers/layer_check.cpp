/*
 * Turns the build file's layer list into ranks and reports whatever points upwards in that
 * ranking. LayerOrder::parse() has to succeed first, since both checks take the order it returns:
 * checkIncludes() asks it about paths found on disk and in include lines, checkLibraries() about
 * the folders named in rz_library calls. Build file text passes through withoutComments() before
 * it is searched, so commented-out calls do not count. A broken rule becomes an entry in the
 * returned list, and an empty list means none was found.
 */
#include "layers/layer_check.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace rz::test {

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build file without its comments, line breaks kept so line numbers hold.
std::string withoutComments(const std::string& text) {
  std::string result;
  bool inComment = false;
  bool inQuote = false;
  for (char c : text) {
    // Both states end with the line, so a quote left open cannot hide the `#` of a later line.
    if (c == '\n') {
      inComment = false;
      inQuote = false;
      result += c;
      continue;
    }
    if (inComment) continue;
    if (c == '"') inQuote = !inQuote;
    // Inside quotes a `#` is plain text: `"a#b"` stays whole, while `x # y` is cut to `x `.
    if (c == '#' && !inQuote) {
      inComment = true;
      continue;
    }
    result += c;
  }
  return result;
}

int lineAt(const std::string& text, std::size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

bool isSourceFile(const fs::path& file) {
  const std::string extension = file.extension().string();
  return extension == ".h" || extension == ".hpp" || extension == ".cpp" || extension == ".cc";
}

}  // namespace

std::string LayerViolation::describe() const {
  return file + ":" + std::to_string(line) + ": " + what;
}

std::optional<LayerOrder> LayerOrder::parse(const std::string& buildFileText) {
  const std::string text = withoutComments(buildFileText);
  const std::string opening = "set(RZ_LAYERS";
  const std::size_t start = text.find(opening);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = text.find(')', start);
  if (end == std::string::npos) return std::nullopt;
  // The opening holds no `)`, so `end` is never before the opening's last character and the length
  // cannot wrap. The first `)` ends the list.
  const std::string body = text.substr(start + opening.size(), end - start - opening.size());

  LayerOrder order;
  // Only quoted text is read; a folder written without quotes is passed over.
  static const std::regex tier("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), tier); it != std::sregex_iterator();
       ++it) {
    std::istringstream folders((*it)[1].str());
    std::string folder;
    while (folders >> folder) {
      if (order.rank_.count(folder)) return std::nullopt;  // listed twice: no order
      // A rank is the folder's index in folders_, so it is taken before the push. Quotes only
      // group: `"base" "low high"` gives base 0, low 1 and high 2, and low may not use high.
      order.rank_[folder] = order.folders_.size();
      order.folders_.push_back(folder);
    }
  }
  if (order.folders_.empty()) return std::nullopt;
  return order;
}

std::optional<std::string> LayerOrder::folderOf(const fs::path& relative) const {
  std::optional<std::string> best;
  for (const auto& folder : folders_) {
    auto path = relative.begin();
    bool prefix = true;
    // Comparing whole components keeps `base` from claiming `base2/X.h`, which a plain string
    // prefix would do.
    for (const auto& part : fs::path(folder)) {
      if (path == relative.end() || *path != part) {
        prefix = false;
        break;
      }
      ++path;
    }
    // The folder must hold the path, not be the whole of it.
    if (!prefix || path == relative.end()) continue;
    // With both `ui` and `ui/inner` listed, `ui/inner/Inner.h` belongs to `ui/inner`, whichever is
    // listed first.
    if (!best || folder.size() > best->size()) best = folder;
  }
  return best;
}

std::optional<std::size_t> LayerOrder::rank(const std::string& folder) const {
  auto it = rank_.find(folder);
  if (it == rank_.end()) return std::nullopt;
  return it->second;
}

std::vector<LayerViolation> checkIncludes(const fs::path& sourceRoot, const LayerOrder& order) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
    if (entry.is_regular_file() && isSourceFile(entry.path())) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the violations come out in the same
  // order on every run.
  std::sort(files.begin(), files.end());

  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<LayerViolation> violations;
  for (const auto& file : files) {
    const fs::path relative = fs::relative(file, sourceRoot);
    const std::string name = relative.generic_string();
    const std::optional<std::string> own = order.folderOf(relative);
    if (!own) {
      violations.push_back({name, 0, "the file's folder is not in the layer order"});
      continue;
    }
    // folderOf() returns only listed folders, and parse() gives each of those a rank, so this
    // optional has a value. The same holds for the target's rank below.
    const std::size_t ownRank = *order.rank(*own);

    std::istringstream lines(readText(file));
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      std::smatch match;
      // The text is matched line by line without evaluating conditionals, so an include in an
      // inactive `#if` branch counts too. Angle-bracket includes do not match.
      if (!std::regex_search(line, match, include)) continue;
      const fs::path included(match[1].str());
      // A bare name is a neighbour in the same folder.
      if (!included.has_parent_path()) continue;
      const std::optional<std::string> target = order.folderOf(included);
      if (!target) {
        violations.push_back({name, number,
                              "includes \"" + included.generic_string() +
                                  "\", which is in no folder of the layer order"});
        continue;
      }
      if (*target == *own) continue;
      if (*order.rank(*target) > ownRank) {
        violations.push_back({name, number,
                              "includes \"" + included.generic_string() + "\": " + *own +
                                  " may not use " + *target + ", which comes after it"});
      }
    }
  }
  return violations;
}

std::vector<LayerViolation> checkLibraries(const std::string& buildFileText,
                                           const std::string& buildFileName,
                                           const LayerOrder& order) {
  const std::string text = withoutComments(buildFileText);
  std::vector<LayerViolation> violations;

  static const std::regex linkBack(R"re(\brz_link_back\s*\()re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), linkBack);
       it != std::sregex_iterator(); ++it) {
    // The position is an offset into the stripped text, which has the same line breaks as the
    // build file, so the line number fits both.
    violations.push_back({buildFileName, lineAt(text, static_cast<std::size_t>(it->position())),
                          "links a library back by hand (rz_link_back)"});
  }

  // Captures the library's name, its folder, and everything else up to the first `)`, which may
  // span several lines.
  static const std::regex library(R"re(\brz_library\s*\(\s*([^\s)]+)\s+([^\s)]+)([^)]*)\))re");
  struct Library {
    std::string name;
    std::string folder;
    std::string arguments;
    int line;
  };
  std::vector<Library> libraries;
  std::map<std::string, std::string> folderOfLibrary;
  // All libraries are gathered before any is judged, so one may name a dependency that is declared
  // further down the file.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), library);
       it != std::sregex_iterator(); ++it) {
    Library found{(*it)[1].str(), (*it)[2].str(), (*it)[3].str(),
                  lineAt(text, static_cast<std::size_t>(it->position()))};
    folderOfLibrary[found.name] = found.folder;
    libraries.push_back(std::move(found));
  }

  for (const auto& lib : libraries) {
    const std::optional<std::size_t> ownRank = order.rank(lib.folder);
    if (!ownRank) {
      violations.push_back({buildFileName, lib.line,
                            lib.name + " builds " + lib.folder + ", which is not in the layer order"});
      continue;
    }
    std::istringstream arguments(lib.arguments);
    std::string dependency;
    while (arguments >> dependency) {
      // Skips keywords such as `DEPS` and outside targets such as `Threads::Threads`; only names
      // starting with `rz_` are held to the order.
      if (dependency.rfind("rz_", 0) != 0) continue;
      auto known = folderOfLibrary.find(dependency);
      if (known == folderOfLibrary.end()) {
        violations.push_back({buildFileName, lib.line,
                              lib.name + " links " + dependency + ", which is no folder's library"});
        continue;
      }
      const std::optional<std::size_t> dependencyRank = order.rank(known->second);
      // Stricter than the include rule: a library may not link another one of its own folder,
      // though files there may include each other. A dependency whose folder has no rank is
      // reported here as well.
      if (known->second == lib.folder || !dependencyRank || *dependencyRank > *ownRank) {
        violations.push_back({buildFileName, lib.line,
                              lib.name + " (" + lib.folder + ") links " + dependency + " (" +
                                  known->second + "), which does not come before it"});
      }
    }
  }
  return violations;
}

}  // namespace rz::test
