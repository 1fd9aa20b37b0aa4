#include "layers/process_globals.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>

namespace rz::test {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kGlobals = {
    "Runtime::clock()", "Runtime::scheduler()", "Runtime::currentScheduler()", "MainLoop::shared()"};

bool isSource(const fs::path& file) {
  const auto ext = file.extension();
  return ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc";
}

bool isAllowed(const std::string& relative, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return relative.starts_with(entry); });
}

}  // namespace

std::vector<GlobalUse> findProcessGlobals(const fs::path& sourceRoot, const std::vector<std::string>& allowed) {
  std::vector<GlobalUse> uses;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    const std::string relative = entry.path().lexically_relative(sourceRoot).generic_string();
    if (isAllowed(relative, allowed)) continue;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      const std::string_view code = std::string_view(line).substr(0, line.find("//"));
      for (const auto global : kGlobals) {
        if (code.find(global) != std::string_view::npos) uses.push_back({relative, number, std::string(global)});
      }
    }
  }
  std::stable_sort(uses.begin(), uses.end(), [](const GlobalUse& a, const GlobalUse& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  return uses;
}

}  // namespace rz::test
