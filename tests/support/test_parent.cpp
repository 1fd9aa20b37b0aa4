/*
 * Drives a helper process over its standard streams: requests go out as one JSON object per line,
 * and answers are cut from the output collected so far. nextLine cuts, nextObject parses, and
 * waitFor and its callers filter, all moving the one offset consumed_, so a line read by one call
 * is gone for the next. The log functions at the end poll a file instead and share no state with
 * the pipe.
 */
#include "support/test_parent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_home.h"

namespace rz::test {

namespace {

std::map<std::string, std::optional<std::string>> environmentOf(const TestParent::Options& options) {
  auto environment = options.environment;
  // emplace keeps an existing entry, so a token set by the caller wins here while sendRequest
  // still sends options_.secret; a test can make the two differ.
  environment.emplace("RIREREZUDU_HELPER_TOKEN", options.secret);
  return environment;
}

}  // namespace

TestParent::TestParent() : TestParent(Options{}) {}

TestParent::TestParent(Options options)
    : options_(std::move(options)),
      child_(options_.executable, options_.arguments, environmentOf(options_)) {}

void TestParent::sendLine(const std::string& line) { child_.writeStdin(line + "\n"); }

void TestParent::sendRaw(const std::string& bytes) { child_.writeStdin(bytes); }

void TestParent::sendRequest(const std::string& surface, const nlohmann::json& envelope) {
  sendLine(nlohmann::json{{"authToken", options_.secret}, {"surface", surface}, {"message", envelope}}.dump());
}

std::optional<std::string> TestParent::nextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string& output = child_.standardOutput();
    const auto end = output.find('\n', consumed_);
    if (end != std::string::npos) {
      std::string line = output.substr(consumed_, end - consumed_);
      // With "a\nb" collected, the first call returns "a" and moves consumed_ to 2; "b" stays
      // until its line feed arrives.
      consumed_ = end + 1;
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the search, so a line already collected is returned even with a zero time-out.
    if (now >= deadline) return std::nullopt;
    child_.collect(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                            std::chrono::milliseconds(50)));
  }
}

std::optional<nlohmann::json> TestParent::nextObject(std::chrono::milliseconds timeout) {
  auto line = nextLine(timeout);
  if (!line) return std::nullopt;
  auto object = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_FALSE(object.is_discarded()) << "the helper wrote a line that is not JSON: " << *line;
  // The bad line is already consumed, and waitFor takes this empty result as the end of its wait,
  // even with time left.
  if (object.is_discarded()) return std::nullopt;
  return object;
}

std::optional<nlohmann::json> TestParent::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                  std::chrono::milliseconds timeout,
                                                  std::vector<nlohmann::json>* skipped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all the reads, so a stream of unmatched objects cannot extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto object = nextObject(left);
    if (!object) return std::nullopt;
    if (match(*object)) return object;
    if (skipped) skipped->push_back(std::move(*object));
  }
}

std::optional<nlohmann::json> TestParent::waitForResult(const std::string& requestID,
                                                        std::chrono::milliseconds timeout,
                                                        std::vector<nlohmann::json>* skipped) {
  return waitFor(
      [&](const nlohmann::json& object) {
        // The order matters: isNativeMessage first proves that "message" is an object, without
        // which value() would throw.
        return isNativeMessage(object, "actionResult") && object["message"].value("requestID", "") == requestID;
      },
      timeout, skipped);
}

std::vector<nlohmann::json> TestParent::objectsBeforeSentinel(const std::string& requestID) {
  sendRequest("settings", actionEnvelope("ready", requestID));
  std::vector<nlohmann::json> before;
  // On a time-out the test fails but goes on, and the objects read until then are still returned.
  EXPECT_TRUE(waitForResult(requestID, kDefaultTimeout, &before)) << "no result for the sentinel " << requestID;
  return before;
}

void TestParent::skipOutputSoFar() {
  const auto end = child_.standardOutput().rfind('\n');
  if (end == std::string::npos) return;
  // With "a\nb\nc" collected, 4 bytes go and the partial "c" becomes the start of the buffer,
  // hence the offset of 0.
  child_.forgetStandardOutput(end + 1);
  consumed_ = 0;
}

std::optional<int> TestParent::wait(std::chrono::milliseconds timeout) { return child_.wait(timeout); }

nlohmann::json TestParent::actionEnvelope(const std::string& action, const std::string& requestID,
                                          nlohmann::json extra) {
  nlohmann::json payload = std::move(extra);
  // Set after the extra fields, so it replaces any "action" among them.
  payload["action"] = action;
  return {{"bridgeVersion", 46}, {"type", "action"}, {"requestID", requestID}, {"payload", payload}};
}

bool TestParent::isNativeMessage(const nlohmann::json& object, const std::string& type) {
  return object.value("type", "") == "nativeMessage" && object.contains("message") &&
         object["message"].is_object() && object["message"].value("type", "") == type;
}

std::filesystem::path helperLogFile() {
  return currentHome() / "Library/Logs/DezodUdividozor/DezodUdividozor.jsonl";
}

std::vector<std::string> helperLogMessages() {
  std::vector<std::string> messages;
  std::ifstream in(helperLogFile());
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    // Lines that do not parse, such as one still being written, are passed over; a missing file
    // gives an empty list.
    if (record.is_object() && record.contains("message") && record["message"].is_string()) {
      messages.push_back(record["message"].get<std::string>());
    }
  }
  return messages;
}

bool waitForLogMessage(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole log is read again on each round, so a message written before the call counts too.
    for (const auto& message : helperLogMessages()) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace rz::test
