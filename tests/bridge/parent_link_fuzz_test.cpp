// Hostile input on the parent link: random and truncated lines, invalid
// UTF-8, deep nesting and huge numbers. The decoder only ever refuses with
// its own errors; the helper answers each bad line with one generic refusal
// (two for a line over the size limit cut by the guard), never crashes, and
// keeps serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "bridge/ElectronHelperRequestDecoder.h"
#include "support/test_parent.h"

namespace rz {
namespace {

using nlohmann::json;

const std::string kSecret = test::TestParent::kDefaultSecret;

// Non-empty lines without a line feed, none of which is a valid request,
// history line or pause.
std::vector<std::string> hostileLines(unsigned seed, std::size_t randomCount) {
  std::mt19937 random(seed);
  const std::string valid =
      json{{"authToken", kSecret},
           {"surface", "settings"},
           {"message", test::TestParent::actionEnvelope("setProductAnalytics", "fuzz", {{"enabled", true}})}}
          .dump();
  std::vector<std::string> lines = {
      std::string(20'000, '['),
      std::string(30'000, '{') ,
      "{\"a\":" + std::string(10'000, '[') + std::string(10'000, ']') + "}",
      "{\"authToken\":" + std::string(5'000, '9') + "}",
      "{\"authToken\":1e999999999,\"surface\":\"settings\",\"message\":{}}",
      "{\"authToken\":-1e-999999999}",
      "{\"history\":{\"sequence\":18446744073709551616000}}",
      "\xff\xfe\xfd",
      "{\"authToken\":\"\xc3\x28\"}",
      "{\"authToken\":\"\xed\xa0\x80\"}",  // an encoded surrogate
      "{\"authToken\":\"\\ud800\"}",
      std::string("{\"a\":\"\0\"}", 9),
      "null",
      "true",
      "\"text\"",
      "12345678901234567890123456789",
      " ",
      "\t",
      std::string(66'000, 'z'),
  };
  // Every cut of a valid request short of the whole line.
  for (std::size_t cut = 1; cut < valid.size(); cut += 7) lines.push_back(valid.substr(0, cut));
  // The valid request with one byte replaced.
  for (std::size_t i = 0; i < 40; ++i) {
    std::string changed = valid;
    changed[random() % changed.size()] = static_cast<char>(random() % 256);
    lines.push_back(changed);
  }
  for (std::size_t i = 0; i < randomCount; ++i) {
    std::string line(1 + random() % 300, '\0');
    for (auto& c : line) c = static_cast<char>(random() % 256);
    lines.push_back(line);
  }
  std::vector<std::string> kept;
  for (auto& line : lines) {
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    while (!line.empty() && line.back() == '\r') line.back() = 'r';
    if (line.empty()) continue;
    // One byte replaced may leave a valid request (a change inside the
    // request id, say); those are not hostile.
    try {
      ElectronHelperRequestDecoder::decode(line, kSecret);
      continue;
    } catch (...) {
    }
    kept.push_back(line);
  }
  return kept;
}

TEST(ParentLinkFuzz, TheDecoderRefusesOnlyWithItsOwnErrors) {
  for (const auto& line : hostileLines(7, 5'000)) {
    bool claimed = false;
    EXPECT_NO_THROW(claimed = ElectronHelperRequestDecoder::consumeHistory(
                        line, kSecret, [](const DiagnosticEvent&) {}, [] {}));
    EXPECT_FALSE(claimed);
    EXPECT_FALSE(ElectronHelperRequestDecoder::taskTestPause(line, kSecret));
    try {
      ElectronHelperRequestDecoder::decode(line, kSecret);
      ADD_FAILURE() << "accepted: " << line.substr(0, 80);
    } catch (const ElectronHelperProtocolError&) {
    } catch (const ElectronHelperJSONError& error) {
      EXPECT_EQ(std::string(error.what()).find(kSecret), std::string::npos);
    } catch (const WebInterfaceBridgeError&) {
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected error " << error.what() << " for " << line.substr(0, 80);
    }
  }
}

TEST(ParentLinkFuzz, TheHelperAnswersEachHostileLineOnceAndKeepsServing) {
  test::TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  const auto lines = hostileLines(11, 300);
  // Written as one stream, so reads cut lines at arbitrary places.
  std::string stream;
  for (const auto& line : lines) stream += line + "\n";
  parent.sendRaw(stream);
  const auto before = parent.objectsBeforeSentinel("after-fuzz");
  std::size_t refusals = 0;
  for (const auto& object : before) {
    if (test::TestParent::isNativeMessage(object, "state")) continue;
    EXPECT_EQ(object, (json{{"protocolVersion", 1}, {"bridgeVersion", 46}, {"type", "protocolError"},
                            {"message", "Something went wrong. Please try again."}}));
    ++refusals;
  }
  // A line over the size limit is refused once, whether the size guard or
  // the decoder refuses it.
  EXPECT_EQ(refusals, lines.size());
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();
  std::ifstream in(test::helperLogFile());
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace rz
