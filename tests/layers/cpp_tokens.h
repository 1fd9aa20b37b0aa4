#pragma once
// C++ source read as tokens, for the tree's checks that must not be fooled
// by how code is laid out: a spelling split over lines, spaces around `::`,
// a comment in between. Not a compiler's lexer: identifiers and numbers,
// `::` and single punctuation characters; comments and string and character
// literals are left out; preprocessor lines are kept, each token marked.
//
// Thread: any.

#include <string>
#include <vector>

namespace rz::test {

struct Token {
  std::string text;
  int line = 0;            // 1-based
  bool directive = false;  // on a preprocessor line
};

std::vector<Token> tokenize(const std::string& text);

bool isIdentifier(const std::string& token);

}  // namespace rz::test
