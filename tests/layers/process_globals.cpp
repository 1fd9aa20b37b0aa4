/*
 * Walks a source tree, turns each C++ file into tokens and tries a short table of spellings at
 * every token position, so a read is found by its tokens and not by lines of text. Each match
 * becomes a finding with the file's path relative to the root, the line of its first token and a
 * printable name. The findings are sorted last, because the directory walk visits files in no set
 * order.
 */
#include "layers/process_globals.h"

#include "layers/cpp_tokens.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace rz::test {
namespace {

namespace fs = std::filesystem;


// A read of a global, as the tokens that spell it: `Runtime :: clock ( )`
// whatever the spaces, line breaks and comments between them.
struct Spelling {
  std::vector<std::string_view> tokens;
  std::string_view name;  // how a finding names it
};

// A match may begin at any token, so `platform::Runtime::clock()` is found at its `Runtime`. The
// empty parentheses belong to the spelling: the bare name, or a call with arguments, is not
// reported.
const std::array<Spelling, 5> kGlobals = {{
    {{"Runtime", "::", "clock", "(", ")"}, "Runtime::clock()"},
    {{"systemScheduler", "(", ")"}, "systemScheduler()"},
    {{"Runtime", "::", "scheduler", "(", ")"}, "Runtime::scheduler()"},
    {{"Runtime", "::", "currentScheduler", "(", ")"}, "Runtime::currentScheduler()"},
    {{"MainLoop", "::", "shared", "(", ")"}, "MainLoop::shared()"},
}};

// The standard library's clocks: `now` on any of them reads the machine's
// time behind the virtual one.
constexpr std::array<std::string_view, 7> kChronoClocks = {"system_clock", "steady_clock", "high_resolution_clock",
                                                           "utc_clock",    "tai_clock",    "gps_clock",
                                                           "file_clock"};

bool isSource(const fs::path& file) {
  const auto ext = file.extension();
  return ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc";
}

// A plain prefix test on the relative path; an empty entry would therefore allow every file.
bool isAllowed(const std::string& relative, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return relative.starts_with(entry); });
}

bool spelledAt(const std::vector<Token>& tokens, size_t at, const std::vector<std::string_view>& spelling) {
  // Keeps the loop below inside the vector: with 10 tokens, a five-token spelling is last compared
  // at index 5.
  if (at + spelling.size() > tokens.size()) return false;
  for (size_t k = 0; k < spelling.size(); ++k) {
    if (tokens[at + k].text != spelling[k]) return false;
  }
  return true;
}

}  // namespace

std::vector<GlobalUse> findProcessGlobals(const fs::path& sourceRoot, const std::vector<std::string>& allowed) {
  std::vector<GlobalUse> uses;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    // The generic form has '/' between folders on every platform, which entries such as
    // "platform/" rely on to match.
    const std::string relative = entry.path().lexically_relative(sourceRoot).generic_string();
    if (isAllowed(relative, allowed)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto tokens = tokenize(text.str());
    for (size_t at = 0; at < tokens.size(); ++at) {
      for (const auto& global : kGlobals) {
        if (spelledAt(tokens, at, global.tokens)) uses.push_back({relative, tokens[at].line, std::string(global.name)});
      }
      for (const auto clock : kChronoClocks) {
        // Stops at `now` without asking for parentheses, so naming the function without calling it
        // counts too.
        if (spelledAt(tokens, at, {clock, "::", "now"})) {
          uses.push_back({relative, tokens[at].line, std::string(clock) + "::now()"});
        }
      }
    }
  }
  // Being stable, the sort leaves findings on one line in the order the token scan met them, left
  // to right.
  std::stable_sort(uses.begin(), uses.end(), [](const GlobalUse& a, const GlobalUse& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  return uses;
}

}  // namespace rz::test
