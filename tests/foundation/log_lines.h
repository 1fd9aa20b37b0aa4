#pragma once
// Reading the JSON Lines log back in tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/DiagnosticEvent.h"

namespace rz::test {

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The lines of a log file, without their line feeds. A file that does not end
// with a line feed fails the test: a line was cut.
inline std::vector<std::string> readLogLines(const std::filesystem::path& path) {
  std::string bytes = readWholeFile(path);
  std::vector<std::string> lines;
  if (bytes.empty()) return lines;
  EXPECT_EQ(bytes.back(), '\n') << path;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every line decoded; an undecodable line fails the test.
inline std::vector<DiagnosticEvent> readLogEvents(const std::filesystem::path& path) {
  std::vector<DiagnosticEvent> events;
  for (const auto& line : readLogLines(path)) {
    auto event = decodeDiagnosticEvent(line);
    EXPECT_TRUE(event.has_value()) << line;
    if (event) events.push_back(*event);
  }
  return events;
}

}  // namespace rz::test
