// The parent link in one process: framing, the size guard, the three inbound
// shapes, authentication and what is (and is never) logged and answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ElectronHelperRequestDecoder.h"
#include "bridge/ElectronHelperTransport.h"
#include "bridge/parent_link_support.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/plist.h"
#include "platform/settings_store.h"
#include "services/AppUpdateAdmission.h"
#include "support/fake_event_history.h"
#include "support/test_world.h"

namespace rz {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::envelope;
using test::kLinkSecret;
using test::requestLine;

constexpr const char* kGeneric = "Something went wrong. Please try again.";
const std::string kSessionID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

json historyObject(json overrides = json::object()) {
  json history = {{"timestamp", "2026-01-02T03:04:05.678Z"},
                  {"sessionID", kSessionID},
                  {"sequence", 7},
                  {"stage", "renderer_ready"},
                  {"detail", "window=settings"}};
  for (auto& [key, value] : overrides.items()) {
    if (value.is_null()) history.erase(key); else history[key] = value;
  }
  return history;
}

std::string historyLine(json history = historyObject(), const std::string& secret = kLinkSecret) {
  return json{{"authToken", secret}, {"history", history}}.dump();
}

// A started link whose chunks the test hands to the framing directly.
class ParentLink : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    transport_ = pipes_.makeTransport();
    // Without a policy of the test's own the link keeps its own.
    if (fieldPolicy_) transport_->setHistoryFieldPolicy(fieldPolicy_);
    transport_->start(
        [this](const ElectronHelperDecodedRequest& request) {
          requests_.push_back(request);
          if (onRequest_) onRequest_(request);
        },
        [this] { ++ends_; }, true);
    settle();
    auto first = pipes_.readObjects();
    ASSERT_FALSE(first.empty());
    ready_ = first.front();
    rest_.assign(first.begin() + 1, first.end());
  }

  void settle() {
    transport_->drainForTesting();
    platform::MainLoop::shared().runUntilIdle();
    transport_->drainForTesting();
  }

  std::vector<json> feed(const std::string& chunk) {
    transport_->consume(chunk);
    settle();
    return pipes_.readObjects();
  }

  test::LinkPipes pipes_;
  ElectronHelperRequestDecoder::HistoryFieldPolicy fieldPolicy_;
  std::shared_ptr<ElectronHelperTransport> transport_;
  std::vector<ElectronHelperDecodedRequest> requests_;
  std::function<void(const ElectronHelperDecodedRequest&)> onRequest_;  // after the request is kept
  int ends_ = 0;
  json ready_;
  std::vector<json> rest_;
};

bool isProtocolError(const json& object) {
  return object.value("type", "") == "protocolError" && object.value("message", "") == kGeneric;
}

// ---- Token comparison

TEST(ParentLinkToken, MatchesOnlyEqualBytesOfAtLeast32) {
  const std::string expected32(32, 'a');
  std::string lastDiffers = expected32;
  lastDiffers.back() = 'b';
  struct Case {
    const char* name;
    std::string provided;
    std::string expected;
    bool matches;
  } cases[] = {
      {"identical 32 bytes", expected32, expected32, true},
      {"identical 48 bytes", std::string(48, 'z'), std::string(48, 'z'), true},
      {"identical 31 bytes", std::string(31, 'a'), std::string(31, 'a'), false},
      {"last byte differs", lastDiffers, expected32, false},
      {"longer by a space", expected32 + " ", expected32, false},
      {"shorter", expected32.substr(1), expected32, false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ElectronHelperRequestDecoder::securelyMatches(c.provided, c.expected), c.matches) << c.name;
  }
}

// ---- Output objects

TEST_F(ParentLink, HelperReadyIsTheFirstLineWithExactlyItsKeys) {
  EXPECT_EQ(ready_, (json{{"protocolVersion", 1},
                          {"bridgeVersion", 46},
                          {"type", "helperReady"},
                          {"pid", static_cast<int32_t>(getpid())},
                          {"audioRecoveryReady", true}}));
  // Without an event history nothing else is sent.
  EXPECT_TRUE(rest_.empty());
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] state=ready").front(),
            "[ElectronHelperIPC] state=ready protocol=1 bridge=46");
}

TEST_F(ParentLink, ProtocolErrorAndBusyAnswersCarryOnlyTheirKeys) {
  auto objects = feed("not json\n");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0], (json{{"protocolVersion", 1}, {"bridgeVersion", 46}, {"type", "protocolError"},
                              {"message", kGeneric}}));
  EXPECT_EQ(json::parse(ElectronHelperWireOutput::taskTestBusy().encodedLine()),
            (json{{"protocolVersion", 1}, {"bridgeVersion", 46}, {"type", "taskTestBusy"}}));
}

// ---- Framing

TEST_F(ParentLink, CutsLinesAcrossChunksAndIgnoresBlankOnes) {
  const std::string first = requestLine("settings", envelope("ready", "first"));
  const std::string second = requestLine("onboarding", envelope("refresh", "second"));
  // A carriage return before the line feed is dropped; two leave one, which
  // the JSON reader takes as white space. Blank lines answer nothing.
  EXPECT_TRUE(feed("\n\r\n" + first + "\r\n" + second.substr(0, 10)).empty());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(feed(second.substr(10, 20)).empty());
  EXPECT_TRUE(feed(second.substr(30) + "\r\r\n").empty());
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].surface, WebInterfaceSurface::settings);
  EXPECT_EQ(requests_[0].message.requestID, "first");
  EXPECT_EQ(requests_[1].surface, WebInterfaceSurface::onboarding);
  EXPECT_EQ(requests_[1].message.payload.action, WebInterfaceAction::refresh);
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=true"),
            (std::vector<std::string>{
                "[ElectronHelperIPC] direction=in accepted=true surface=settings action=ready",
                "[ElectronHelperIPC] direction=in accepted=true surface=onboarding action=refresh"}));
  EXPECT_TRUE(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false").empty());
}

TEST_F(ParentLink, BufferOverTheLimitWithoutLineFeedIsDroppedWithOneRefusal) {
  // Exactly the limit waits for more input.
  EXPECT_TRUE(feed(std::string(65'536, ' ')).empty());
  // One byte more: dropped, logged, answered once.
  auto objects = feed("x");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(isProtocolError(objects[0]));
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false error="),
            (std::vector<std::string>{
                "[ElectronHelperIPC] direction=in accepted=false error=The helper request exceeded the size limit."}));
  // The rest of that line, up to its line feed, is the same refused line:
  // neither answered nor run, even when it ends in a whole request.
  const std::string tail = std::string(100, 'y') + requestLine("settings", envelope("ready", "tail"));
  EXPECT_TRUE(feed(tail.substr(0, 60)).empty());
  // The line after it is judged afresh, also when it comes with the line
  // feed that ends the refused one.
  EXPECT_TRUE(feed(tail.substr(60) + "\n" + requestLine("settings", envelope("ready", "after")) + "\n").empty());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].message.requestID, "after");
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false").size(), 1u);
}

// One line of 10 MiB, read as the reader reads it, 64 KiB at a time, is one
// refusal and one answer; every kind of bad line after it is told in the log
// under its own words and answered once (a refused history line is never
// answered).
TEST_F(ParentLink, AnOverlongLineIsRefusedOnceAndTheBadLinesAfterItAreEachTold) {
  std::string huge(10 * 1024 * 1024, 'h');
  huge += "\n";
  std::size_t answers = 0;
  for (std::size_t at = 0; at < huge.size(); at += 65'536) answers += feed(huge.substr(at, 65'536)).size();
  EXPECT_EQ(answers, 1u);
  const std::string secret = kLinkSecret;
  const json good = envelope("ready", "good");
  json oldVersion = good;
  oldVersion["bridgeVersion"] = 45;
  const struct {
    const char* name;
    std::string line;
    std::string logged;
    std::size_t answers;
  } cases[] = {
      {"a wrong secret", requestLine("settings", good, std::string(secret.size(), 'w')),
       "error=The helper request was not authenticated.", 1},
      {"a key twice",
       "{\"authToken\":\"" + secret + "\",\"authToken\":\"" + secret + "\",\"surface\":\"settings\",\"message\":" +
           good.dump() + "}",
       "error=The helper request was malformed.", 1},
      {"bad UTF-8", "{\"authToken\":\"\xff\xfe\"}", "error=[json.exception.parse_error", 1},
      {"an unexpected field", json{{"authToken", "wrong"}, {"surface", "settings"}, {"message", good}, {"x", 1}}.dump(),
       "error=The helper request contained an unexpected field.", 1},
      {"an unsupported bridge version", requestLine("settings", oldVersion),
       "error=The interface bridge version 45 is not supported.", 1},
      {"a bad history line", historyLine(historyObject({{"sequence", 0}})), "reason=malformedMessage", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.line + "\n").size(), c.answers);
    const auto refused = test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().rfind("[ElectronHelperIPC] direction=in accepted=false " + c.logged, 0), 0u)
        << refused.back();
  }
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false").size(), 1u + std::size(cases));
  EXPECT_TRUE(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false reason=suppressed").empty());
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ParentLink, LineOverTheLimitWithItsLineFeedIsRefusedByTheDecoder) {
  json padded = envelope("ready", "padded");
  padded["payload"]["padding"] = std::string(70'000, 'p');
  auto objects = feed(requestLine("settings", padded) + "\n" + requestLine("settings", envelope("ready", "next")) + "\n");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(isProtocolError(objects[0]));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].message.requestID, "next");
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false").size(), 1u);
}

// ---- Surface requests refused

TEST_F(ParentLink, EveryRefusedLineGetsOneGenericAnswerAndItsOwnLogText) {
  const json good = envelope("ready", "r1");
  json oldVersion = good;
  oldVersion["bridgeVersion"] = 45;
  struct Case {
    const char* name;
    std::string line;
    std::string logged;  // the error text, or its beginning
  } cases[] = {
      {"wrong secret", requestLine("settings", good, std::string(kLinkSecret.size(), 'w')),
       "The helper request was not authenticated."},
      {"31-byte prefix of the secret", requestLine("settings", good, kLinkSecret.substr(0, 31)),
       "The helper request was not authenticated."},
      {"secret as a number",
       json{{"authToken", 12345}, {"surface", "settings"}, {"message", good}}.dump(),
       "The helper request was not authenticated."},
      {"fourth key with a wrong secret",
       json{{"authToken", "wrong"}, {"surface", "settings"}, {"message", good}, {"extra", 1}}.dump(),
       "The helper request contained an unexpected field."},
      {"history line with a wrong secret", historyLine(historyObject(), std::string(40, 'w')),
       "The helper request contained an unexpected field."},
      {"pause line with a wrong secret", json{{"authToken", "nope"}, {"taskTestPause", true}}.dump(),
       "The helper request contained an unexpected field."},
      {"pause false with the right secret", json{{"authToken", kLinkSecret}, {"taskTestPause", false}}.dump(),
       "The helper request contained an unexpected field."},
      {"no message", json{{"authToken", kLinkSecret}, {"surface", "settings"}}.dump(),
       "The helper request was malformed."},
      {"capitalised surface", requestLine("Settings", good), "The helper request was malformed."},
      {"top level an array", "[1,2]", "The helper request was malformed."},
      // The reader would keep the last of a repeated key: the right secret
      // after a wrong one, or a second message after the first.
      {"the secret twice, the right one last",
       "{\"authToken\":\"" + std::string(kLinkSecret.size(), 'w') + "\",\"authToken\":\"" + kLinkSecret +
           "\",\"surface\":\"settings\",\"message\":" + good.dump() + "}",
       "The helper request was malformed."},
      {"a key twice inside the message",
       "{\"authToken\":\"" + kLinkSecret + "\",\"surface\":\"settings\",\"message\":{\"requestID\":\"a\"," +
           good.dump().substr(1) + "}",
       "The helper request was malformed."},
      {"message as text", json{{"authToken", kLinkSecret}, {"surface", "settings"}, {"message", "hi"}}.dump(),
       "The interface sent an invalid request."},
      {"unsupported bridge version", requestLine("settings", oldVersion),
       "The interface bridge version 45 is not supported."},
      {"not JSON", "{\"authToken\": nope", "[json.exception.parse_error"},
      {"number out of range", "{\"authToken\":1e999999}", "[json.exception.out_of_range"},
      {"invalid UTF-8", "{\"authToken\":\"\xff\xfe\"}", "[json.exception.parse_error"},
      {"deep nesting", std::string(5'000, '[') + std::string(5'000, ']'),
       "The data nests more deeply than the reader accepts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objects = feed(c.line + "\n");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(isProtocolError(objects[0]));
    auto refused = test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false error=");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().rfind("[ElectronHelperIPC] direction=in accepted=false error=" + c.logged, 0), 0u)
        << refused.back();
  }
  EXPECT_TRUE(requests_.empty());
  // The link keeps serving.
  feed(requestLine("settings", good) + "\n");
  EXPECT_EQ(requests_.size(), 1u);
}

// The nesting bound sits exactly where it always did: a value inside 64
// arrays is read, one inside 65 is not; empty innermost arrays count one less.
TEST_F(ParentLink, TheNestingBoundCountsTheArraysAroundEachValue) {
  const std::string tooDeep = "The data nests more deeply than the reader accepts.";
  const std::string readButMalformed = "The helper request was malformed.";
  const auto nested = [](int arrays, const std::string& inside) {
    return std::string(static_cast<std::size_t>(arrays), '[') + inside + std::string(static_cast<std::size_t>(arrays), ']');
  };
  const struct {
    const char* name;
    std::string line;
    const std::string& logged;
  } cases[] = {
      {"a value inside 64", nested(64, "1"), readButMalformed},
      {"a value inside 65", nested(65, "1"), tooDeep},
      {"an empty array inside 64", nested(65, ""), readButMalformed},
      {"an empty array inside 65", nested(66, ""), tooDeep},
      {"a key inside 64", nested(63, "{\"k\":1}"), readButMalformed},
      {"a key inside 65", nested(64, "{\"k\":1}"), tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto objects = feed(c.line + "\n");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(isProtocolError(objects[0]));
    auto refused = test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false error=");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back(), "[ElectronHelperIPC] direction=in accepted=false error=" + c.logged);
  }
}

TEST_F(ParentLink, TheSecretNeverReachesTheLog) {
  // The JSON reader quotes what it read last; that excerpt is cut.
  for (const std::string& line : {"{\"authToken\":\"" + kLinkSecret + "\"x", "{\"authToken\":\"" + kLinkSecret,
                                  "{\"authToken\":\"" + kLinkSecret + "\xff\"}"}) {
    auto objects = feed(line + "\n");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(isProtocolError(objects[0]));
  }
  feed(requestLine("settings", envelope("ready", "ok")) + "\n");
  feed(historyLine(historyObject({{"sequence", 0}})) + "\n");
  const std::string log = test::logFileText();
  EXPECT_EQ(log.find(kLinkSecret), std::string::npos);
  EXPECT_EQ(log.find(kLinkSecret.substr(0, 16)), std::string::npos);
}

// ---- History lines

// ---- Refusals through the rate gate

// A link on a world of the test's own, so a minute can pass: the link is
// started after the world is made and takes its time.
class ParentLinkRefusalGate : public ParentLink {
 protected:
  test::TestWorld world_;
};

// Each kind of refusal has a minute's share of its own: a flood of one kind
// is logged twenty times and counted, and every other kind that follows is
// still logged, its count (if any) a line of its own.
TEST_F(ParentLinkRefusalGate, AMinuteLogsTwentyRefusalsOfEachKindThenTheCountOfTheRest) {
  const std::string refused = "[ElectronHelperIPC] direction=in accepted=false error=";
  const std::string counted = "[ElectronHelperIPC] direction=in accepted=false reason=suppressed";
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "not a request " + std::to_string(i) + "\n";
  for (int i = 0; i < 22; ++i) lines += std::string(65'537, 'o') + "\n";
  const auto objects = feed(lines);
  EXPECT_EQ(objects.size(), 47u);  // every line is still answered, once
  for (const auto& object : objects) EXPECT_TRUE(isProtocolError(object)) << object.dump();
  EXPECT_EQ(test::loggedWithPrefix(refused).size(), 40u);
  // Other kinds after the floods are told all the same.
  const json good = envelope("ready", "good");
  EXPECT_EQ(feed(requestLine("settings", good, std::string(kLinkSecret.size(), 'w')) + "\n").size(), 1u);
  EXPECT_EQ(feed(historyLine(historyObject({{"sequence", 0}})) + "\n").size(), 0u);
  EXPECT_EQ(test::loggedWithPrefix(refused).back(), refused + "The helper request was not authenticated.");
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] direction=in accepted=false reason=malformedMessage").size(),
            1u);
  EXPECT_TRUE(test::loggedWithPrefix(counted).empty());

  world_.scheduler().advance(std::chrono::seconds(59));
  settle();
  EXPECT_TRUE(test::loggedWithPrefix(counted).empty());
  world_.scheduler().advance(std::chrono::seconds(1));
  settle();
  auto counts = test::loggedWithPrefix(counted);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::string>{counted + " count=2 unit=events kind=oversizedMessage",
                                              counted + " count=5 unit=events kind=invalidInput"}));

  // The next minute logs refusals again.
  EXPECT_EQ(feed("still not a request\n").size(), 1u);
  EXPECT_EQ(test::loggedWithPrefix(refused).size(), 42u);
}

class ParentLinkHistory : public ParentLink {
 protected:
  void SetUp() override {
    history_ = std::make_shared<test::FakeEventHistory>();
    UnifiedEventHistory::setShared(history_);
    fieldPolicy_ = [this](const std::string& key, const std::string& value) -> std::optional<std::string> {
      offered_.emplace_back(key, value);
      if (key == "refused") return std::nullopt;
      return value + "!";
    };
    start();
  }
  void TearDown() override { UnifiedEventHistory::setShared(nullptr); }

  // With a history the logging call hands its records to the history.
  std::vector<std::string> recorded(const std::string& prefix) {
    Diagnostics::shared().persistentLog().flush();
    std::vector<std::string> messages;
    for (const auto& event : history_->appended()) {
      if (event.message.rfind(prefix, 0) == 0) messages.push_back(event.message);
    }
    return messages;
  }

  std::shared_ptr<test::FakeEventHistory> history_;
  std::vector<std::pair<std::string, std::string>> offered_;
};

TEST_F(ParentLinkHistory, ReportsAvailabilityAfterReady) {
  ASSERT_EQ(rest_.size(), 1u);
  EXPECT_EQ(rest_[0], (json{{"protocolVersion", 1}, {"bridgeVersion", 46}, {"type", "historyAvailability"},
                            {"eventHistory", true}}));
}

TEST_F(ParentLinkHistory, AValidLineBecomesOneExternalEventAndNoAnswer) {
  EXPECT_TRUE(feed(historyLine() + "\n").empty());
  ASSERT_EQ(history_->external().size(), 1u);
  DiagnosticEvent expected;
  expected.schemaVersion = 1;
  expected.timestamp = "2026-01-02T03:04:05.678Z";
  expected.sessionID = kSessionID;
  expected.processID = 0;
  expected.level = DiagnosticLevel::notice;
  expected.category = "ElectronBridge";
  expected.message = "[ElectronBridge] stage=renderer_ready window=settings";
  expected.metadata = {{"seq", "7"}};
  EXPECT_EQ(history_->external()[0], expected);
  EXPECT_TRUE(offered_.empty());  // fields are taken from onboarding timelines only

  feed(historyLine(historyObject({{"detail", ""}})) + "\n");
  EXPECT_EQ(history_->external().at(1).message, "[ElectronBridge] stage=renderer_ready ");
}

TEST_F(ParentLinkHistory, OnboardingTimelineDetailOffersItsFieldsToThePolicy) {
  std::string detail = "step=intro  mode=a=b bare refused=x =lead=v trail= seq=9";
  for (int i = 0; i < 20; ++i) detail += " k" + std::to_string(i) + "=v";
  detail += " late=never";  // the 25th piece and beyond are never looked at
  feed(historyLine(historyObject({{"stage", "onboarding_timeline"}, {"detail", detail}})) + "\n");
  ASSERT_EQ(history_->external().size(), 1u);
  const auto external = history_->external();  // a copy, taken under the fake's lock
  const auto& metadata = external[0].metadata;
  EXPECT_EQ(metadata.at("step"), "intro!");
  EXPECT_EQ(metadata.at("mode"), "a=b!");
  EXPECT_EQ(metadata.at("lead"), "v!");
  EXPECT_EQ(metadata.at("seq"), "9!");  // a later piece replaces the sequence
  EXPECT_EQ(metadata.count("refused"), 0u);
  EXPECT_EQ(metadata.count("bare"), 0u);
  EXPECT_EQ(metadata.count("trail"), 0u);
  EXPECT_EQ(metadata.count("late"), 0u);
  EXPECT_EQ(metadata.count("k16"), 1u);  // the 24th piece
  EXPECT_EQ(metadata.count("k17"), 0u);
  EXPECT_EQ(offered_.front(), (std::pair<std::string, std::string>{"step", "intro"}));
  EXPECT_EQ(history_->external()[0].message, "[ElectronBridge] stage=onboarding_timeline " + detail);
}

// The link as the helper runs it: the fields of a timeline are judged by the
// event history's own field checks, so an allowed one reaches the event and
// a made-up one does not.
class ParentLinkOwnFieldPolicy : public ParentLinkHistory {
 protected:
  void SetUp() override {
    history_ = std::make_shared<test::FakeEventHistory>();
    UnifiedEventHistory::setShared(history_);
    start();
  }
};

TEST_F(ParentLinkOwnFieldPolicy, TimelineFieldsPassTheHistorysOwnChecks) {
  ASSERT_EQ(UnifiedHistoryPolicy::field("surface", "settings"), std::optional<std::string>("settings"));
  ASSERT_FALSE(UnifiedHistoryPolicy::field("madeUpKey", "x"));
  // The message's own fields end at its first bare word; the kept field
  // still reaches the history event, through the record's metadata.
  feed(historyLine(historyObject({{"stage", "onboarding_timeline"}, {"detail", "bare surface=settings madeUpKey=x"}})) +
       "\n");
  ASSERT_EQ(history_->external().size(), 1u);
  const auto external = history_->external();
  EXPECT_EQ(external[0].metadata, (DiagnosticMetadata{{"seq", "7"}, {"surface", "settings"}}));
  const auto events = history_->events();
  const auto bridge = std::find_if(events.begin(), events.end(),
                                   [](const UnifiedHistoryEvent& event) { return event.category == "ElectronBridge"; });
  ASSERT_NE(bridge, events.end());
  EXPECT_EQ(bridge->fields.count("surface") ? bridge->fields.at("surface") : "", "settings");
}

TEST_F(ParentLinkHistory, RefusedLinesAreLoggedAsWarningsAndNeverAnswered) {
  std::string sixKeys = historyLine(historyObject({{"extra", "x"}}));
  json bigDetailPadding = historyObject({{"detail", std::string(4'000, 'd')}});
  std::string oversized = historyLine(bigDetailPadding);
  oversized.insert(oversized.size() - 2, std::string(8'193 - oversized.size(), ' '));
  ASSERT_EQ(oversized.size(), 8'193u);
  const std::string cases[] = {
      historyLine(historyObject({{"sequence", 0}})),
      historyLine(historyObject({{"sequence", 1.5}})),
      historyLine(historyObject({{"stage", "9stage"}})),
      historyLine(historyObject({{"stage", "_stage"}})),
      historyLine(historyObject({{"stage", std::string(65, 's')}})),
      historyLine(historyObject({{"timestamp", std::string(33, 't')}})),
      historyLine(historyObject({{"detail", std::string(4'097, 'd')}})),
      historyLine(historyObject({{"sessionID", "not-a-uuid"}})),
      historyLine(historyObject({{"detail", nullptr}})),
      historyLine(json("flat")),
      sixKeys,
      oversized,
  };
  for (const auto& line : cases) EXPECT_TRUE(feed(line + "\n").empty()) << line.substr(0, 200);
  EXPECT_TRUE(history_->external().empty());
  const auto warnings = recorded("[ElectronHelperIPC] direction=in accepted=false");
  EXPECT_EQ(warnings.size(), std::size(cases));
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning, "[ElectronHelperIPC] direction=in accepted=false reason=malformedMessage");
  }
  for (const auto& event : history_->appended()) {
    if (event.message.rfind("[ElectronHelperIPC] direction=in", 0) == 0) {
      EXPECT_EQ(event.level, DiagnosticLevel::warning);
    }
  }
  // A lower-case session id and the upper limits pass.
  std::string lower = kSessionID;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  feed(historyLine(historyObject({{"sessionID", lower}, {"timestamp", std::string(32, 't')},
                                  {"stage", "A" + std::string(63, '_')}, {"detail", std::string(4'096, 'd')}})) +
       "\n");
  EXPECT_EQ(history_->external().size(), 1u);
}

TEST_F(ParentLinkHistory, AHistoryLineOverTheLinkLimitEndsAsAnOversizedRequest) {
  std::string line = historyLine();
  line.insert(line.size() - 1, std::string(65'537 - line.size(), ' '));
  auto objects = feed(line + "\n");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(isProtocolError(objects[0]));
  EXPECT_EQ(recorded("[ElectronHelperIPC] direction=in accepted=false"),
            (std::vector<std::string>{
                "[ElectronHelperIPC] direction=in accepted=false error=The helper request exceeded the size limit."}));
}

// ---- Task-test pause

// The pause tests change the process's update admission; it is put back so
// that later tests see the admission they would see alone.
class ParentLinkPause : public ParentLink {
 protected:
  void TearDown() override {
    auto& admission = AppUpdateAdmission::shared();
    admission.isBusy = savedIsBusy_;
    admission.restartCommitted = savedRestartCommitted_;
  }
  std::function<bool()> savedIsBusy_ = AppUpdateAdmission::shared().isBusy;
  bool savedRestartCommitted_ = AppUpdateAdmission::shared().restartCommitted;
};

TEST_F(ParentLinkPause, PauseWhileBusyOrCommittedAnswersBusyAndKeepsRunning) {
  auto& admission = AppUpdateAdmission::shared();
  const std::string pause = json{{"authToken", kLinkSecret}, {"taskTestPause", true}}.dump() + "\n";
  admission.isBusy = [] { return true; };
  auto objects = feed(pause);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].value("type", ""), "taskTestBusy");
  EXPECT_FALSE(admission.restartCommitted);

  admission.isBusy = [] { return false; };
  admission.restartCommitted = true;
  objects = feed(pause);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].value("type", ""), "taskTestBusy");
  EXPECT_FALSE(platform::Application::shared().isTerminating());
  EXPECT_TRUE(test::loggedWithPrefix("[TaskTest]").empty());
}

TEST_F(ParentLinkPause, PauseWhileIdleCommitsTheRestartAndTerminates) {
  auto& admission = AppUpdateAdmission::shared();
  admission.isBusy = [] { return false; };
  admission.restartCommitted = false;
  auto objects = feed(json{{"authToken", kLinkSecret}, {"taskTestPause", true}}.dump() + "\n");
  EXPECT_TRUE(objects.empty());
  EXPECT_TRUE(admission.restartCommitted);
  EXPECT_TRUE(platform::Application::shared().isTerminating());
  EXPECT_EQ(test::loggedWithPrefix("[TaskTest]"),
            (std::vector<std::string>{"[TaskTest] phase=everyday_helper_stopping activeWork=false"}));
}

// ---- End of input and the reader

TEST_F(ParentLink, EveryEmptyReadRunsTheEndOperationUntilDetached) {
  feed("");
  feed("");
  EXPECT_EQ(ends_, 2);
  transport_->detachInput();
  feed("");
  feed(requestLine("settings", envelope("ready", "late")) + "\n");
  EXPECT_EQ(ends_, 2);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ParentLink, TheReaderDeliversWrittenLinesInOrderAndReportsTheEnd) {
  pipes_.writeInput(requestLine("settings", envelope("ready", "a")) + "\n" +
                    requestLine("onboarding", envelope("ready", "b")) + "\n");
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return requests_.size() == 2; }));
  EXPECT_EQ(requests_[0].message.requestID, "a");
  EXPECT_EQ(requests_[1].message.requestID, "b");
  pipes_.closeInput();
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return ends_ == 1; }));
}

// The requests of one chunk are handled in one go; what their handlers send
// is written in order, and a handler that ends the link mid-way still gets
// every answer made so far written before the detaching returns.
TEST_F(ParentLink, AnswersMadeInARunAreWrittenInOrderBeforeTheLinkIsDetached) {
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  std::vector<json> writtenAtDetach;
  onRequest_ = [&](const ElectronHelperDecodedRequest& request) {
    transport_->send(ElectronHelperWireOutput::protocolError("answer " + request.message.requestID));
    if (request.message.requestID == "c") {
      transport_->detachInput();
      writtenAtDetach = pipes_.readObjects();
    }
  };
  std::string chunk;
  for (const auto& id : ids) chunk += requestLine("settings", envelope("ready", id)) + "\n";
  transport_->consume(chunk);
  platform::MainLoop::shared().runUntilIdle();

  ASSERT_EQ(writtenAtDetach.size(), 3u);
  for (std::size_t i = 0; i < writtenAtDetach.size(); ++i) {
    EXPECT_EQ(writtenAtDetach[i].value("message", ""), "answer " + ids[i]);
  }
  // The request after the one that ended the link is never handled.
  EXPECT_EQ(requests_.size(), 3u);
}

// An object sent from another thread while the main thread handles a run is
// written at once, not when the run ends.
TEST_F(ParentLink, AnObjectFromAnotherThreadIsNotHeldBackByARun) {
  bool seenDuringRun = false;
  onRequest_ = [&](const ElectronHelperDecodedRequest&) {
    std::thread([&] { transport_->send(ElectronHelperWireOutput::protocolError("from elsewhere")); }).join();
    std::vector<json> written;
    for (int i = 0; i < 200 && written.empty(); ++i) {
      written = pipes_.readObjects();
      if (written.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    seenDuringRun = !written.empty() && written.back().value("message", "") == "from elsewhere";
  };
  feed(requestLine("settings", envelope("ready", "a")) + "\n");
  EXPECT_TRUE(seenDuringRun);
}

// The records of a run of requests are handed to the log together: none is
// lost or reordered, the link's own and the handlers' interleaved as made.
// A settings change another writer finished between two runs is seen by the
// second run's requests.
TEST_F(ParentLink, ARunsRecordsKeepTheirOrderAndTheNextRunSeesOtherWritersSettings) {
  platform::UserDefaults store("com.example.link.run");
  ASSERT_TRUE(store.set("n", 1));
  std::vector<std::pair<std::string, int64_t>> read;
  onRequest_ = [&](const ElectronHelperDecodedRequest& request) {
    Diagnostics::shared().record("[LinkRunTest] handled id=" + request.message.requestID);
    read.emplace_back(request.message.requestID, store.integer("n"));
  };
  const auto chunk = [](const std::vector<std::string>& ids) {
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      text += requestLine(i % 2 ? "settings" : "onboarding", envelope("refresh", ids[i])) + "\n";
    }
    return text;
  };
  std::vector<std::string> first, second;
  for (int i = 0; i < 40; ++i) first.push_back("a" + std::to_string(i));
  for (int i = 0; i < 3; ++i) second.push_back("b" + std::to_string(i));
  feed(chunk(first));
  const fs::path file = store.filePath();
  {
    std::ofstream(file.string() + ".new", std::ios::binary)
        << platform::serializePlistXML(platform::PlistValue(platform::PlistDictionary{{"n", int64_t{2}}}));
  }
  fs::rename(file.string() + ".new", file);
  feed(chunk(second));

  ASSERT_EQ(read.size(), first.size() + second.size());
  for (std::size_t i = first.size(); i < read.size(); ++i) EXPECT_EQ(read[i].second, 2) << read[i].first;
  std::vector<std::string> expected;
  for (const auto& ids : {first, second}) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      expected.push_back(std::string("[ElectronHelperIPC] direction=in accepted=true surface=") +
                         (i % 2 ? "settings" : "onboarding") + " action=refresh");
      expected.push_back("[LinkRunTest] handled id=" + ids[i]);
    }
  }
  std::vector<std::string> logged;
  for (const auto& message : test::loggedMessages()) {
    if (message.starts_with("[LinkRunTest]") || message.starts_with("[ElectronHelperIPC] direction=in")) {
      logged.push_back(message);
    }
  }
  EXPECT_EQ(logged, expected);
}

TEST_F(ParentLink, AFailedWriteIsLoggedAndTheLinkKeepsRunning) {
  pipes_.closeOutputReader();
  transport_->send(ElectronHelperWireOutput::protocolError());
  settle();
  const auto failures = test::loggedWithPrefix("[ElectronHelperIPC] direction=out failed error=");
  ASSERT_EQ(failures.size(), 1u);
  feed(requestLine("settings", envelope("ready", "still")) + "\n");
  EXPECT_EQ(requests_.size(), 1u);
}

// ---- Decoder, directly

TEST(ParentLinkDecoder, DecodesTheSurfaceAndEnvelope) {
  const auto request = ElectronHelperRequestDecoder::decode(
      requestLine("onboarding", envelope("setOnboardingPracticeActive", "x.1",
                                         {{"enabled", true}, {"exercise", "whisper"}})),
      kLinkSecret);
  EXPECT_EQ(request.surface, WebInterfaceSurface::onboarding);
  EXPECT_EQ(request.message.requestID, "x.1");
  EXPECT_EQ(request.message.payload.enabled, std::optional<bool>(true));
  EXPECT_EQ(request.message.payload.exercise, std::optional(OnboardingPracticeExercise::whisper));
  // The allow list belongs to the session: a settings-only action decodes on onboarding.
  EXPECT_NO_THROW(ElectronHelperRequestDecoder::decode(requestLine("onboarding", envelope("signOut", "y")),
                                                       kLinkSecret));
}

TEST(ParentLinkDecoder, BoundsTheShellSessionID) {
  struct Case {
    std::optional<std::string> value;
    bool passes;
  } cases[] = {
      {std::nullopt, false},
      {std::string(15, 'a'), false},
      {"abcdefgh12345678", true},
      {std::string(64, 'z'), true},
      {std::string(65, 'z'), false},
      {"abcdefgh 2345678", false},
      {"abcdefgh.2345678", false},
      {"abcdefgh/2345678", false},
      {"under_score-dash", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       true},  // 16 accented letters
      {"abcdefgh12345678\xff", false},
  };
  for (const auto& c : cases) {
    const auto bounded = ElectronHelperProtocol::boundedShellSessionID(c.value);
    EXPECT_EQ(bounded, c.passes ? *c.value : "invalid") << c.value.value_or("<absent>");
  }
}

}  // namespace
}  // namespace rz
