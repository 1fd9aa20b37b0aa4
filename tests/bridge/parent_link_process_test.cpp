// The built helper driven through its parent link by the test parent: what
// the parent sees first, how bad lines are refused while the helper keeps
// serving, history lines, the task-test pause and the closing of the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/test_parent.h"

namespace rz {
namespace {

using nlohmann::json;
using test::TestParent;

constexpr const char* kGeneric = "Something went wrong. Please try again.";

bool isProtocolError(const json& object) {
  return object.value("type", "") == "protocolError" && object.value("message", "") == kGeneric;
}

// How many of `messages` begin with `prefix`.
long countStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
}

std::size_t countProtocolErrors(const std::vector<json>& objects) {
  return static_cast<std::size_t>(std::count_if(objects.begin(), objects.end(), isProtocolError));
}

// Every object except pushed states (the helper may push one at any time).
std::vector<json> withoutStates(const std::vector<json>& objects) {
  std::vector<json> kept;
  for (const auto& object : objects) {
    if (!TestParent::isNativeMessage(object, "state")) kept.push_back(object);
  }
  return kept;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json history(int sequence, const std::string& stage) {
  return {{"timestamp", "2026-01-02T03:04:05.678Z"},
          {"sessionID", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
          {"sequence", sequence},
          {"stage", stage},
          {"detail", "step=one"}};
}

TEST(ParentLinkProcess, HelperReadyComesFirstThenOneStatePerSurface) {
  TestParent parent;
  auto first = parent.nextObject();
  ASSERT_TRUE(first) << parent.standardError();
  EXPECT_EQ(first->value("type", ""), "helperReady");
  EXPECT_EQ(first->value("pid", 0), parent.pid());
  EXPECT_TRUE((*first)["audioRecoveryReady"].is_boolean());

  std::vector<json> seen{*first};
  std::set<std::string> surfaces;
  while (surfaces.size() < 2) {
    auto object = parent.nextObject();
    ASSERT_TRUE(object) << "missing first states";
    seen.push_back(*object);
    if (TestParent::isNativeMessage(*object, "state")) surfaces.insert(object->value("surface", ""));
  }
  EXPECT_EQ(surfaces, (std::set<std::string>{"onboarding", "settings"}));
  auto result = parent.objectsBeforeSentinel("after-start");
  seen.insert(seen.end(), result.begin(), result.end());
  for (const auto& object : seen) {
    EXPECT_EQ(object.value("protocolVersion", 0), 1) << object.dump();
    EXPECT_EQ(object.value("bridgeVersion", 0), 46) << object.dump();
  }
  EXPECT_TRUE(test::waitForLogMessage("[ReleaseAcceptance] shellSessionID=invalid stage=helper_ready "));
}

TEST(ParentLinkProcess, BadLinesAreRefusedOnceEachAndTheHelperKeepsServing) {
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  const json good = TestParent::actionEnvelope("ready", "good");
  json oldVersion = good;
  oldVersion["bridgeVersion"] = 47;
  struct Case {
    const char* name;
    std::string bytes;  // with its line feed
  } cases[] = {
      {"wrong secret",
       json{{"authToken", std::string(48, 'w')}, {"surface", "settings"}, {"message", good}}.dump() + "\n"},
      {"unexpected key",
       json{{"authToken", parent.secret()}, {"surface", "settings"}, {"message", good}, {"x", 1}}.dump() + "\n"},
      {"not JSON", "hello helper\n"},
      // The size guard may refuse it before its line feed has been read;
      // the rest of it is then dropped with it.
      {"over the limit without a line feed", std::string(70'000, 'a') + "\n"},
      {"ten megabytes", std::string(10 * 1024 * 1024, 'b') + "\n"},
      {"over the limit with its line feed",
       json{{"authToken", parent.secret()}, {"surface", "settings"}, {"message", std::string(70'000, 'm')}}.dump() +
           "\n"},
      {"bad envelope",
       json{{"authToken", parent.secret()}, {"surface", "settings"}, {"message", {{"type", "action"}}}}.dump() +
           "\n"},
      {"unsupported bridge version",
       json{{"authToken", parent.secret()}, {"surface", "settings"}, {"message", oldVersion}}.dump() + "\n"},
  };
  int sentinel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parent.sendRaw(c.bytes);
    const auto before = withoutStates(parent.objectsBeforeSentinel("sentinel-" + std::to_string(++sentinel)));
    ASSERT_EQ(before.size(), 1u) << before.back().dump();
    for (const auto& object : before) EXPECT_TRUE(isProtocolError(object)) << object.dump();
  }
  ASSERT_TRUE(parent.wait(std::chrono::milliseconds(200)) == std::nullopt) << "the helper ended";
  parent.closePipe();
  EXPECT_EQ(parent.wait(), std::optional<int>(0));
  const std::string log = fileText(test::helperLogFile());
  EXPECT_EQ(log.find(parent.secret()), std::string::npos);
  EXPECT_EQ(parent.standardError().find(parent.secret()), std::string::npos);
  EXPECT_NE(log.find("error=The helper request was not authenticated."), std::string::npos);
  EXPECT_NE(log.find("error=The helper request contained an unexpected field."), std::string::npos);
  EXPECT_NE(log.find("error=The interface bridge version 47 is not supported."), std::string::npos);
}

TEST(ParentLinkProcess, HistoryLinesAreNeverAnswered) {
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.sendLine(json{{"authToken", parent.secret()}, {"history", history(1, "onboarding_timeline")}}.dump());
  parent.sendLine(json{{"authToken", parent.secret()}, {"history", history(0, "bad_sequence")}}.dump());
  auto before = parent.objectsBeforeSentinel("after-history");
  EXPECT_EQ(countProtocolErrors(before), 0u);
  EXPECT_EQ(withoutStates(before).size(), 0u);
  // Only the refused one is logged, as a warning.
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0));
  int refused = 0;
  for (const auto& message : test::helperLogMessages()) {
    refused += message == "[ElectronHelperIPC] direction=in accepted=false reason=malformedMessage" ? 1 : 0;
  }
  EXPECT_EQ(refused, 1);
}

// Every bad line is answered, but the log keeps only a few refusals and the
// count of the rest: a parent that floods the link cannot rotate the
// launch's records out of the log.
TEST(ParentLinkProcess, AFloodOfBadLinesLeavesTheLaunchRecordsInTheLog) {
  using namespace std::chrono_literals;
  constexpr int kLinesPerBatch = 1'000;
  constexpr int kBatches = 100;  // ten a second for ten seconds
  constexpr auto kBatchEvery = 100ms;
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::string lines;
    for (int i = 0; i < kLinesPerBatch; ++i) lines += "not a request " + std::to_string(sent++) + "\n";
    parent.sendRaw(lines);
    // The answers are read meanwhile, as the parent app reads them.
    const auto next = start + (batch + 1) * kBatchEvery;
    while (std::chrono::steady_clock::now() < next) {
      parent.child().collect(std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()));
    }
  }
  std::vector<json> before;
  parent.sendRequest("settings", TestParent::actionEnvelope("ready", "after-flood"));
  ASSERT_TRUE(parent.waitForResult("after-flood", 120s * test::kSanitizerSlowdown, &before));
  EXPECT_EQ(countProtocolErrors(before), static_cast<std::size_t>(sent));
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();

  const auto messages = test::helperLogMessages();
  const auto logged = [&](const std::string& prefix) { return countStartingWith(messages, prefix); };
  EXPECT_EQ(logged("[Logging] structured JSONL enabled file="), 1);
  EXPECT_EQ(logged("[ElectronHelperIPC] state=ready"), 1);
  const std::string countPrefix = "[ElectronHelperIPC] direction=in accepted=false reason=suppressed count=";
  const auto refusals = logged("[ElectronHelperIPC] direction=in accepted=false error=");
  EXPECT_GT(refusals, 0);
  EXPECT_LE(refusals, 20 * 2);  // a minute's share, twice if the flood spans two minutes
  int64_t counted = 0;
  for (const auto& message : messages) {
    if (message.rfind(countPrefix, 0) == 0) counted += std::stoll(message.substr(countPrefix.size()));
  }
  // Each refusal is either logged or counted.
  EXPECT_EQ(refusals + counted, sent);
  EXPECT_EQ(messages.back(), "[App] clean termination");
}

// The messages of the helper's log, the oldest archive first.
std::vector<std::string> allLogMessages() {
  std::vector<std::string> messages;
  for (int k = 15; k >= 0; --k) {
    auto file = test::helperLogFile();
    if (k > 0) file += "." + std::to_string(k);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const auto record = json::parse(line, nullptr, false);
      if (record.is_object() && record.contains("message") && record["message"].is_string()) {
        messages.push_back(record["message"].get<std::string>());
      }
    }
  }
  return messages;
}

// Valid requests flood the link, as many as thirty seconds at ten thousand
// a second bring (sent as fast as the helper takes them): each is served,
// but the log keeps a few of them a minute and the count of the rest. One
// record each would fill every archive twice over and push the launch's
// records out. An action other than a refresh has a record of its own, kept
// or counted with its request's.
TEST(ParentLinkProcess, AFloodOfValidRequestsLeavesTheLaunchRecordsInTheLog) {
  using namespace std::chrono_literals;
  constexpr int kRequests = 300'000;
  constexpr int kPerChunk = 500;
  constexpr int kLoggedPerMinute = 60;
  struct Case {
    const char* action;
    const char* actionRecord;  // the action's own record, if it has one
  };
  const Case cases[] = {
      {"refresh", nullptr},
      {"ready", "[WebInterface] action surface="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const test::TempHome home;  // each flood's log alone
    TestParent parent;
    ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent.standardError();
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < kRequests) {
      std::string chunk;
      for (int i = 0; i < kPerChunk; ++i, ++sent) {
        chunk += json{{"authToken", parent.secret()},
                      {"surface", sent % 2 ? "settings" : "onboarding"},
                      {"message", TestParent::actionEnvelope(c.action, "f" + std::to_string(sent))}}
                     .dump() +
                 "\n";
      }
      // The answers are read meanwhile (while the pipe is full, too), and let go.
      parent.child().writeStdin(chunk);
      parent.skipOutputSoFar();
    }
    ASSERT_TRUE(parent.waitForResult("f" + std::to_string(kRequests - 1), 300s * test::kSanitizerSlowdown))
        << parent.standardError();
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
    parent.closePipe();
    ASSERT_EQ(parent.wait(60s), std::optional<int>(0)) << parent.standardError();

    const auto messages = allLogMessages();
    const auto logged = [&](const std::string& prefix) { return countStartingWith(messages, prefix); };
    EXPECT_EQ(logged("[Logging] structured JSONL enabled file="), 1);
    EXPECT_EQ(logged("[ElectronHelperIPC] state=ready"), 1);
    EXPECT_EQ(logged("[App] clean termination"), 1);
    const auto accepted = logged("[ElectronHelperIPC] direction=in accepted=true surface=");
    EXPECT_GT(accepted, 0);
    // A minute's share for each minute the flood began.
    EXPECT_LE(accepted, kLoggedPerMinute * (minutes.count() + 2));
    // The action's record goes with its request's.
    if (c.actionRecord) {
      EXPECT_EQ(logged(c.actionRecord), accepted);
    }
    const std::string countPrefix = "[ElectronHelperIPC] direction=in accepted=true reason=suppressed count=";
    int64_t counted = 0;
    for (const auto& message : messages) {
      if (message.rfind(countPrefix, 0) == 0) counted += std::stoll(message.substr(countPrefix.size()));
    }
    // Each request is either logged or counted.
    EXPECT_EQ(accepted + counted, kRequests);
  }
}

// A page that loops on an action its surface does not allow: every request
// gets its refusal, but the log keeps a few "request rejected" records and
// the count of the rest, written at the latest as the helper ends.
TEST(ParentLinkProcess, AFloodOfRefusedWebRequestsIsAnsweredButLoggedAFewAMinute) {
  using namespace std::chrono_literals;
  constexpr int kRequests = 5'000;
  constexpr int kPerChunk = 250;
  constexpr int kLoggedPerMinute = 20;
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  const auto start = std::chrono::steady_clock::now();
  std::vector<json> results;
  int sent = 0;
  while (sent < kRequests) {
    std::string chunk;
    for (int i = 0; i < kPerChunk; ++i, ++sent) {
      // Signing out is a settings action; the onboarding page may not ask for it.
      chunk += json{{"authToken", parent.secret()},
                    {"surface", "onboarding"},
                    {"message", TestParent::actionEnvelope("signOut", "r" + std::to_string(sent))}}
                   .dump() +
               "\n";
    }
    parent.sendRaw(chunk);
    const auto last = parent.waitForResult("r" + std::to_string(sent - 1), 60s * test::kSanitizerSlowdown, &results);
    ASSERT_TRUE(last) << parent.standardError();
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [](const json& o) { return !TestParent::isNativeMessage(o, "actionResult"); }),
                  results.end());
    results.push_back(*last);
  }
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kRequests)) << "one answer a request";
  for (const auto& result : results) EXPECT_FALSE(result["message"].value("ok", true)) << result.dump();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start);
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();

  const auto messages = test::helperLogMessages();
  const auto logged = [&](const std::string& prefix) { return countStartingWith(messages, prefix); };
  EXPECT_EQ(logged("[Logging] structured JSONL enabled file="), 1);
  EXPECT_EQ(logged("[ElectronHelperIPC] state=ready"), 1);
  const auto rejected =
      logged("[WebInterface] request rejected surface=onboarding error=The action signOut is not allowed from onboarding.");
  EXPECT_GT(rejected, 0);
  EXPECT_LE(rejected, kLoggedPerMinute * (minutes.count() + 2));
  const std::string countPrefix = "[WebInterface] request rejected reason=suppressed count=";
  int64_t counted = 0;
  for (const auto& message : messages) {
    if (message.rfind(countPrefix, 0) == 0) counted += std::stoll(message.substr(countPrefix.size()));
  }
  // Each refusal is either logged or counted.
  EXPECT_EQ(rejected + counted, kRequests);
}

TEST(ParentLinkProcess, ClosingThePipeEndsTheHelperCleanly) {
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();
  const auto messages = test::helperLogMessages();
  const auto closed = std::find(messages.begin(), messages.end(),
                                "[ElectronHelperIPC] parentPipe=closed action=terminate");
  ASSERT_NE(closed, messages.end());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[App] clean termination");
}

TEST(ParentLinkProcess, PauseWhileIdleStopsTheHelperAndASecondPauseIsAnsweredBusy) {
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.objectsBeforeSentinel("settled");
  const std::string pause = json{{"authToken", parent.secret()}, {"taskTestPause", true}}.dump() + "\n";
  // Both in one write: the first commits the restart; the second, judged
  // while it is committed, gets the busy answer before the process ends.
  parent.sendRaw(pause + pause);
  auto busy = parent.waitFor([](const json& o) { return o.value("type", "") == "taskTestBusy"; });
  EXPECT_TRUE(busy);
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();
  const auto messages = test::helperLogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "[TaskTest] phase=everyday_helper_stopping activeWork=false"),
            1);
  EXPECT_EQ(messages.back(), "[App] clean termination");
}

TEST(ParentLinkProcess, PauseWithAWrongSecretIsRefusedAndTheHelperStays) {
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.sendLine(json{{"authToken", std::string(48, 'x')}, {"taskTestPause", true}}.dump());
  auto before = withoutStates(parent.objectsBeforeSentinel("still-here"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(isProtocolError(before[0]));
}

}  // namespace
}  // namespace rz
