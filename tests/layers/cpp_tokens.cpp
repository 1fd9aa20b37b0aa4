/*
 * Splits C++ text into tokens in one forward pass. Each round of the main loop looks at the
 * character under a shared index and either drops whitespace, a comment or a literal, or stores
 * one token. The index, the line counter and the directive flag travel together, so stored tokens
 * carry the state at their first character.
 */
#include "layers/cpp_tokens.h"

#include <cctype>

namespace rz::test {
namespace {

// The cast matters because std::isalnum is undefined for negative values, which a plain char may
// hold.
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Raw strings are read up to their closing delimiter; a number's digit
// separators stay inside it.
std::vector<Token> tokenize(const std::string& text) {
  std::vector<Token> tokens;
  int line = 1;
  size_t i = 0;
  const size_t n = text.size();
  bool lineStart = true;
  bool directive = false;
  auto skipTo = [&](size_t end) {
    for (; i < end && i < n; ++i) {
      if (text[i] == '\n') ++line;
    }
  };
  auto push = [&](std::string token) { tokens.push_back({std::move(token), line, directive}); };
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      // A directive goes on past a line that ends in a backslash.
      if (!(i > 0 && text[i - 1] == '\\')) directive = false;
      ++line;
      ++i;
      lineStart = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#' && lineStart) directive = true;
    lineStart = false;
    // Stops on the newline without consuming it, so the newline branch still counts the line and
    // ends a directive.
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      // An unclosed comment swallows the rest of the text. skipTo counts the newlines it passes.
      const size_t end = text.find("*/", i + 2);
      skipTo(end == std::string::npos ? n : end + 2);
      continue;
    }
    // Tested before the identifier branch, which would otherwise store the R as a token. For
    // R"x(a)x" the closing text is )x", so a plain )" inside does not end it.
    if (c == 'R' && i + 1 < n && text[i + 1] == '"') {
      const size_t open = text.find('(', i + 2);
      if (open != std::string::npos) {
        const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
        const size_t end = text.find(close, open + 1);
        skipTo(end == std::string::npos ? n : end + close.size());
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < n && text[i] != c && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (isIdentifierChar(c)) {
      // A number's digit separators (16'667) stay inside it.
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      const size_t start = i;
      while (i < n && (isIdentifierChar(text[i]) ||
                       (number && text[i] == '\'' && i + 1 < n && isIdentifierChar(text[i + 1])))) {
        ++i;
      }
      push(text.substr(start, i - start));
      continue;
    }
    if (c == ':' && i + 1 < n && text[i + 1] == ':') {
      push("::");
      i += 2;
      continue;
    }
    push(std::string(1, c));
    ++i;
  }
  return tokens;
}


// The first character decides: 16'667, :: and an empty string are all refused.
bool isIdentifier(const std::string& token) {
  return !token.empty() && (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

}  // namespace rz::test
