#pragma once
// Regular expressions in ICU syntax (inline flags such as "(?i)", \b, \s),
// the syntax the system's patterns are written in. UTF-8 in and out.
//
// A compiled Regex is immutable and may be used from any thread.

#include <memory>
#include <optional>
#include <string>

namespace rz::platform {

class Regex {
 public:
  // Nothing when the pattern does not compile.
  static std::optional<Regex> compile(const std::string& pattern);

  // Whether the pattern matches somewhere in `text`.
  bool search(const std::string& text) const;
  // Whether the pattern matches all of `text`.
  bool matchesWhole(const std::string& text) const;
  // Replaces every match; "$1" in `templateText` stands for group 1 and a
  // backslash makes the next character literal, as in ICU. A template naming
  // a group the pattern lacks leaves the text unchanged.
  std::string replaceAll(const std::string& text, const std::string& templateText) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace rz::platform
