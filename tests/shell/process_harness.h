#pragma once
// Helpers for whole-process tests of the built helper: the log file's records,
// bounded waits for a line, and bundles laid out for each runtime mode.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "foundation/DiagnosticEvent.h"
#include "platform/plist.h"
#include "support/bundle_fixture.h"
#include "support/sanitizer_room.h"
#include "support/temp_home.h"

namespace rz::test {

inline const std::filesystem::path kBuiltHelper = builtHelperExecutable();
// A link secret long enough for the helper mode (32 bytes).
inline const std::string kHelperToken = "0123456789abcdef0123456789abcdef";

inline std::filesystem::path defaultLogFile() {
  return currentHome() / "Library/Logs/DezodUdividozor/DezodUdividozor.jsonl";
}

inline std::vector<DiagnosticEvent> readRecords(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<DiagnosticEvent> records;
  for (std::string line; std::getline(in, line);) {
    if (auto event = decodeDiagnosticEvent(line)) records.push_back(*event);
  }
  return records;
}

inline std::vector<std::string> readMessages(const std::filesystem::path& file) {
  std::vector<std::string> messages;
  for (const auto& record : readRecords(file)) messages.push_back(record.message);
  return messages;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

inline std::optional<DiagnosticEvent> findRecord(const std::filesystem::path& file,
                                                 const std::string& prefix) {
  for (const auto& record : readRecords(file)) {
    if (startsWith(record.message, prefix)) return record;
  }
  return std::nullopt;
}

inline int countRecords(const std::filesystem::path& file, const std::string& prefix) {
  int count = 0;
  for (const auto& message : readMessages(file)) count += startsWith(message, prefix) ? 1 : 0;
  return count;
}

// Waits (bounded, real time: the child runs on its own clock) for a record
// that starts with `prefix`. A helper's start alone can take longer than
// 10 s under ThreadSanitizer.
inline bool waitForRecord(const std::filesystem::path& file, const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10 * kSanitizerSlowdown)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (findRecord(file, prefix)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The index in `messages` of the first message starting with each prefix, in
// order; nothing when one is missing or they are out of order. Other
// messages may come between.
inline std::optional<std::string> firstOutOfOrder(const std::vector<std::string>& messages,
                                                  const std::vector<std::string>& prefixes) {
  size_t at = 0;
  for (const auto& prefix : prefixes) {
    while (at < messages.size() && !startsWith(messages[at], prefix)) ++at;
    if (at == messages.size()) return prefix;
    ++at;
  }
  return std::nullopt;
}

inline bool processAlive(int pid) { return ::kill(pid, 0) == 0; }

// A bundle of the test's own, linked to the built helper.
inline BundleLayout makeHelperBundle(const std::filesystem::path& parent,
                                     const std::string& bundleName,
                                     const std::string& identifier,
                                     const std::optional<std::string>& channel = std::nullopt) {
  platform::PlistDictionary info{{"CFBundleIdentifier", identifier}};
  if (channel) info["RirerezuduBuildChannel"] = *channel;
  return makeBundle(parent, bundleName, info, kBuiltHelper);
}

}  // namespace rz::test
