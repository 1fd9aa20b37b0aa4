#include "layers/member_counts.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "layers/cpp_tokens.h"

namespace rz::test {
namespace {

namespace fs = std::filesystem;

class Scanner {
 public:
  Scanner(const std::vector<Token>& tokens, std::string file) : tokens_(tokens), file_(std::move(file)) {}

  std::vector<ClassSize> run() {
    size_t at = 0;
    scope(at, "", false);
    return std::move(found_);
  }

 private:
  // Reads a scope's body from `at` (just past its `{`, or the file's start)
  // to its closing `}` (consumed) or the end of the file.
  void scope(size_t& at, const std::string& className, bool isClass) {
    std::vector<size_t> statement;  // indices of the statement's tokens so far
    if (isClass) {
      found_.push_back({className, file_, tokens_[at == 0 ? 0 : at - 1].line, 0});
      countedIndex_.push_back(found_.size() - 1);
    }
    while (at < tokens_.size()) {
      const std::string& t = tokens_[at].text;
      if (t == "}") {
        ++at;
        break;
      }
      if (t == ";") {
        if (isClass && isFunction(statement)) ++found_[countedIndex_.back()].memberFunctions;
        statement.clear();
        ++at;
        continue;
      }
      if (isClass && statement.size() == 1 && t == ":" &&
          (tokens_[statement[0]].text == "public" || tokens_[statement[0]].text == "private" ||
           tokens_[statement[0]].text == "protected")) {
        statement.clear();
        ++at;
        continue;
      }
      if (t == "{") {
        ++at;
        if (const auto head = classHead(statement)) {
          scope(at, className.empty() ? *head : className + "::" + *head, true);
          // `struct X {...} x;` goes on to its `;`; nothing more to count.
          statement.clear();
          statement.push_back(at - 1);
          continue;
        }
        if (initialisesAMember(statement)) {
          // `A() : a_{1}, b_(2) {}`: a member's braces, then the body.
          skipBalanced(at);
          statement.push_back(at - 1);
          continue;
        }
        if (isNamespace(statement)) {
          scope(at, className, false);
          statement.clear();
          continue;
        }
        if (isFunction(statement)) {
          if (isClass) ++found_[countedIndex_.back()].memberFunctions;
          skipBalanced(at);
          statement.clear();
          continue;
        }
        // A braced initialiser, an enumeration or a lambda's body: part of
        // the statement.
        skipBalanced(at);
        continue;
      }
      statement.push_back(at);
      ++at;
    }
    if (isClass) countedIndex_.pop_back();
  }

  // In a constructor's initialiser list, a member's `{`: the statement has
  // closed its parameters, gone past a `:` and ends in the member's name.
  bool initialisesAMember(const std::vector<size_t>& statement) const {
    if (statement.empty() || !isIdentifier(tokens_[statement.back()].text)) return false;
    static const std::vector<std::string> kQualifiers = {"const", "override", "final", "noexcept", "mutable",
                                                         "volatile", "try"};
    if (std::find(kQualifiers.begin(), kQualifiers.end(), tokens_[statement.back()].text) != kQualifiers.end()) {
      return false;
    }
    int paren = 0;
    bool closedParameters = false;
    for (const size_t k : statement) {
      const std::string& t = tokens_[k].text;
      if (t == "(") ++paren;
      if (t == ")" && --paren == 0) closedParameters = true;
      if (t == ":" && paren == 0 && closedParameters) return true;
    }
    return false;
  }

  void skipBalanced(size_t& at) {
    int depth = 1;
    while (at < tokens_.size() && depth > 0) {
      if (tokens_[at].text == "{") ++depth;
      if (tokens_[at].text == "}") --depth;
      ++at;
    }
  }

  bool isNamespace(const std::vector<size_t>& statement) const {
    return !statement.empty() &&
           (tokens_[statement[0]].text == "namespace" || tokens_[statement[0]].text == "extern" ||
            (statement.size() > 1 && tokens_[statement[0]].text == "inline" &&
             tokens_[statement[1]].text == "namespace"));
  }

  // The class a statement opens, when it is a class head: `class`, `struct`
  // or `union` outside template brackets and not after `enum`, then its name
  // (qualified names kept whole).
  std::optional<std::string> classHead(const std::vector<size_t>& statement) const {
    int angle = 0;
    for (size_t k = 0; k < statement.size(); ++k) {
      const std::string& t = tokens_[statement[k]].text;
      if (t == "<") ++angle;
      if (t == ">") --angle;
      if (angle > 0) continue;
      if (t == "(" || t == "=") return std::nullopt;
      if (t != "class" && t != "struct" && t != "union") continue;
      if (k > 0 && tokens_[statement[k - 1]].text == "enum") return std::nullopt;
      std::string name;
      size_t n = k + 1;
      // Attributes and alignment before the name.
      while (n < statement.size() && (tokens_[statement[n]].text == "[" || tokens_[statement[n]].text == "]" ||
                                      tokens_[statement[n]].text == "alignas")) {
        ++n;
      }
      while (n < statement.size()) {
        const std::string& part = tokens_[statement[n]].text;
        if (part == "::" || (isIdentifier(part) && (name.empty() || name.ends_with("::")))) {
          name += part;
          ++n;
          continue;
        }
        break;
      }
      if (name.empty() || name == "final") return std::nullopt;
      return name;
    }
    return std::nullopt;
  }

  // A declaration of a function: a name followed by `(` outside template
  // brackets, with no `=` before it; not a friend, alias or assertion, and
  // not deleted.
  bool isFunction(const std::vector<size_t>& statement) const {
    if (statement.empty()) return false;
    const std::string& first = tokens_[statement[0]].text;
    if (first == "using" || first == "typedef" || first == "friend" || first == "static_assert" ||
        first == "enum" || (first == "template" && !hasFunctionAfterTemplate(statement))) {
      return false;
    }
    int angle = 0;
    for (size_t k = 0; k < statement.size(); ++k) {
      const std::string& t = tokens_[statement[k]].text;
      if (t == "operator" && angle == 0) {
        // The operator's own characters, `()` among them, come before its
        // parameters.
        size_t open = k + 1;
        if (open + 1 < statement.size() && tokens_[statement[open]].text == "(" &&
            tokens_[statement[open + 1]].text == ")") {
          open += 2;
        }
        while (open < statement.size() && tokens_[statement[open]].text != "(") ++open;
        return open < statement.size() && !deleted(statement, open);
      }
      if (t == "=") return false;
      if (t == "<") ++angle;
      if (t == ">" && angle > 0) --angle;
      if (t != "(" || angle > 0 || k == 0) continue;
      if (!isIdentifier(tokens_[statement[k - 1]].text)) return false;
      return !deleted(statement, k);
    }
    return false;
  }

  // `template <...> R f(...)`: the template's brackets closed, a function
  // follows.
  bool hasFunctionAfterTemplate(const std::vector<size_t>& statement) const {
    int angle = 0;
    for (size_t k = 1; k < statement.size(); ++k) {
      const std::string& t = tokens_[statement[k]].text;
      if (t == "<") ++angle;
      if (t == ">") --angle;
      if (angle == 0 && t == ">") {
        std::vector<size_t> rest(statement.begin() + static_cast<long>(k) + 1, statement.end());
        if (rest.empty()) return false;
        const std::string& head = tokens_[rest[0]].text;
        return head != "class" && head != "struct" && head != "using" && isFunction(rest);
      }
    }
    return false;
  }

  bool deleted(const std::vector<size_t>& statement, size_t from) const {
    for (size_t k = from; k + 1 < statement.size(); ++k) {
      if (tokens_[statement[k]].text == "=" && tokens_[statement[k + 1]].text == "delete") return true;
    }
    return false;
  }

  const std::vector<Token>& tokens_;
  const std::string file_;
  std::vector<ClassSize> found_;
  std::vector<size_t> countedIndex_;
};

bool isSource(const fs::path& file) {
  const auto ext = file.extension();
  return ext == ".cpp" || ext == ".h" || ext == ".hpp" || ext == ".cc";
}

void largestFirst(std::vector<ClassSize>& sizes) {
  std::stable_sort(sizes.begin(), sizes.end(), [](const ClassSize& a, const ClassSize& b) {
    if (a.memberFunctions != b.memberFunctions) return a.memberFunctions > b.memberFunctions;
    return a.name != b.name ? a.name < b.name : a.file < b.file;
  });
}

}  // namespace

std::vector<ClassSize> memberCountsOf(const std::string& text, const std::string& file) {
  // Declarations only: directives (and what a macro would expand to) are
  // not read.
  auto tokens = tokenize(text);
  std::erase_if(tokens, [](const Token& token) { return token.directive; });
  auto sizes = Scanner(tokens, file).run();
  largestFirst(sizes);
  return sizes;
}

std::vector<ClassSize> memberCounts(const fs::path& root) {
  std::vector<ClassSize> all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto sizes = memberCountsOf(text.str(), entry.path().lexically_relative(root).generic_string());
    all.insert(all.end(), sizes.begin(), sizes.end());
  }
  largestFirst(all);
  return all;
}

}  // namespace rz::test
