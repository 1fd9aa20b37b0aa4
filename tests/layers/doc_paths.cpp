/*
 * Finds the paths a Markdown page names and reports those that match nothing on disk. The page is
 * read line by line. Link targets are resolved from the page's folder, code spans with a slash
 * from the repository root, and bare file names against the names collected from the tree's
 * folders. Patterns with '*' count as present once one entry matches.
 */
#include "layers/doc_paths.h"

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <set>
#include <string_view>

namespace rz::test {
namespace {

namespace fs = std::filesystem;

// Folders the tree's own files live in; build output and VCS state are not
// what a map names.
constexpr std::array<std::string_view, 9> kTreeFolders = {"src",   "tests",  "tools",  "scripts", "bench",
                                                          "fuzz",  "bundle", "cmake",  "docs"};

// Decides whether a code span is meant as a path. A slash is enough once the characters fit;
// without one, a listed extension is needed. So `tools/loopback-peers` passes, while `--tsan`
// fails on its dash, `world.advance(d)` on its parentheses and `Demo.*` on its extension.
bool isPathSpan(std::string_view span) {
  if (span.empty()) return false;
  static const std::regex pathChars(R"(^[A-Za-z0-9_.*+/-]+$)");
  if (!std::regex_match(span.begin(), span.end(), pathChars)) return false;
  if (span.starts_with("-") || span.starts_with(".")) return false;
  if (span.find('/') != std::string_view::npos) return true;
  static const std::regex withExtension(R"(^[A-Za-z0-9_*+-]+\.(cpp|h|hpp|cc|py|sh|json|md|txt|cmake|plist)$)");
  return std::regex_match(span.begin(), span.end(), withExtension);
}

// '*' matches any run of characters within one name.
bool nameMatches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    // Tries each length for the star, from nothing to the whole name. For DictationRecovery*.cpp
    // against DictationRecoveryLane.cpp it succeeds after skipping the four characters of "Lane".
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (nameMatches(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  return !name.empty() && pattern.front() == name.front() && nameMatches(pattern.substr(1), name.substr(1));
}

// Whether `relative` (components split on '/', a trailing '/' naming a
// folder) exists under `base`, each component matched as a pattern.
bool existsUnder(const fs::path& base, std::string_view relative) {
  const bool folder = relative.ends_with('/');
  // Without this, the split would end in an empty component. The folder flag keeps the demand for
  // the final test.
  if (folder) relative.remove_suffix(1);
  // Holds every path that matches the components read so far, since a star may match several
  // entries at one level.
  std::vector<fs::path> here = {base};
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    std::vector<fs::path> next;
    for (const auto& dir : here) {
      if (part == "..") {
        // Added unchecked; the next named component is tested through it, as in docs/../README.md.
        next.push_back(dir / "..");
        continue;
      }
      if (part.find('*') == std::string_view::npos) {
        // With an error code, a failed lookup counts as absent instead of throwing.
        std::error_code error;
        if (fs::exists(dir / part, error)) next.push_back(dir / part);
        continue;
      }
      std::error_code error;
      // If dir cannot be opened as a folder, the iterator starts at its end and adds nothing.
      for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (nameMatches(part, entry.path().filename().string())) next.push_back(entry.path());
      }
    }
    here = std::move(next);
    // The stop on the last component is essential: npos + 1 wraps to 0, and the walk would start
    // over from the first component.
    if (here.empty() || last) break;
    start = slash + 1;
  }
  std::error_code error;
  return std::any_of(here.begin(), here.end(),
                     [&](const fs::path& p) { return !folder || fs::is_directory(p, error); });
}

// Collects the names of regular files, without their folders, so equal names in different places
// become one entry. Top folders that are absent are skipped, and files directly in root are not
// collected.
std::set<std::string> treeFileNames(const fs::path& root) {
  std::set<std::string> names;
  for (const auto folder : kTreeFolders) {
    std::error_code error;
    const fs::path top = root / folder;
    if (!fs::is_directory(top, error)) continue;
    for (auto it = fs::recursive_directory_iterator(top, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (error) break;
      if (it->is_regular_file(error)) names.insert(it->path().filename().string());
    }
  }
  return names;
}

// Scans the whole set rather than looking the name up, because the pattern may hold a star.
bool bareNameExists(const std::set<std::string>& names, std::string_view pattern) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return nameMatches(pattern, name); });
}

}  // namespace

std::vector<MissingDocPath> missingDocPaths(const std::string& page, const fs::path& repositoryRoot,
                                            const fs::path& pageFolder) {
  std::vector<MissingDocPath> missing;
  // Filled at the first bare name and kept for the rest of the page, so the tree is walked at most
  // once per call.
  std::optional<std::set<std::string>> names;
  static const std::regex span(R"(`([^`\n]+)`)");
  // The target ends before a '#', so a.md#part is checked as a.md, and a link to an anchor alone
  // does not match.
  static const std::regex link(R"(\]\(([^)\s#]+)(#[^)]*)?\))");
  int number = 0;
  size_t start = 0;
  while (start < page.size()) {
    size_t end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    const std::string line = page.substr(start, end - start);
    start = end + 1;
    ++number;
    // Links and spans in the order the line gives them.
    std::vector<std::pair<size_t, std::string>> found;
    for (std::sregex_iterator it(line.begin(), line.end(), link), stop; it != stop; ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos) continue;
      if (!existsUnder(pageFolder, target)) found.emplace_back(it->position(), target);
    }
    for (std::sregex_iterator it(line.begin(), line.end(), span), stop; it != stop; ++it) {
      const std::string text = (*it)[1];
      if (!isPathSpan(text)) continue;
      bool present = false;
      if (text.find('/') != std::string::npos) {
        present = existsUnder(repositoryRoot, text);
      } else {
        if (!names) names = treeFileNames(repositoryRoot);
        present = bareNameExists(*names, text);
      }
      if (!present) found.emplace_back(it->position(), text);
    }
    // Links were gathered before spans, so sorting by position restores the order of the line.
    std::sort(found.begin(), found.end());
    for (auto& [position, path] : found) missing.push_back({number, std::move(path)});
  }
  return missing;
}

}  // namespace rz::test
