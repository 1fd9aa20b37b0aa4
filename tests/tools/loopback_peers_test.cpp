// The loopback peers program (account service, event-history collector,
// analytics peer), started as a process of its own and reached over TLS
// trusting the authority it shares: each peer answers as its wire form says,
// and the file of what they received counts what came without holding its
// text.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/https_client.h"
#include "speechstream/connection_test_support.h"
#include "support/child_process.h"
#include "support/gzip_bytes.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The program, with the four lines it starts with read by their names.
struct Peers {
  explicit Peers(const fs::path& ca, const fs::path& received)
      : process(RZ_LOOPBACK_PEERS, {ca.string(), received.string()}) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::count(process.standardOutput().begin(), process.standardOutput().end(), '\n') < 4 &&
           std::chrono::steady_clock::now() < deadline)
      process.collect(200ms);
    std::istringstream lines(process.standardOutput());
    for (std::string name, value; lines >> name >> value;) said[name] = value;
  }
  test::ChildProcess process;
  std::map<std::string, std::string> said;
};

class LoopbackPeersTest : public test::LoopbackTest {
 protected:
  // One request through the helper's HTTPS client: the reply's status.
  int send(const std::string& method, const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
           std::string body = "") {
    platform::HTTPSRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto outcome = test::startOnMain(session.send(std::move(request), 4096));
    EXPECT_TRUE(finish(outcome)) << url;
    return outcome->value ? outcome->value->status : -1;
  }
  json receivedOnceItShows(const std::function<bool(const json&)>& done) {
    json last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(received);
      last = json::parse(in, nullptr, false);
      if (last.is_object() && done(last)) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  platform::HTTPSSession session;
  // The authority the test trusts is the one the program reuses.
  const fs::path received = test::currentTmp() / "received.json";
};

TEST_F(LoopbackPeersTest, EachPeerAnswersAndTheFileCountsWhatItReceivedWithoutItsText) {
  Peers peers(test::currentTmp() / "tls", received);
  ASSERT_EQ(peers.said.size(), 4u) << peers.process.standardOutput() << peers.process.standardError();
  const std::string session = peers.said["session"];

  // The account: the signed-in session is active; another is not.
  EXPECT_EQ(send("GET", peers.said["account"] + "/v1/status", {{"Authorization", "Bearer " + session}}), 200);
  EXPECT_EQ(send("GET", peers.said["account"] + "/v1/status", {{"Authorization", "Bearer kv_session_other"}}), 401);

  // The collector: a history file with two records is acknowledged by its batch.
  const std::string batch = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string history =
      json({{"schema", 2}, {"batchID", batch}, {"channel", "development"}}).dump() + "\n" +
      json({{"event", {{"id", "a"}, {"category", "DictationState"}, {"fields", {{"text", "private words"}}}}}}).dump() +
      "\n" + json({{"event", {{"id", "b"}, {"category", "Paste"}, {"fields", json::object()}}}}).dump() + "\n";
  EXPECT_EQ(send("POST", peers.said["collector"] + "/v1/event-history",
                 {{"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}}, test::gzipBytes(history)),
            200);
  // Bytes that do not gunzip are refused and acknowledge nothing.
  EXPECT_EQ(send("POST", peers.said["collector"] + "/v1/event-history",
                 {{"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}}, "not gzip"),
            400);

  // The analytics peer: its project token's event is taken, another token's refused.
  auto capture = [](const std::string& token) {
    return json({{"api_key", token}, {"event", "dictation_completed"}, {"distinct_id", "d"}, {"properties", json::object()}})
        .dump();
  };
  EXPECT_EQ(send("POST", peers.said["analytics"] + "/i/v0/e/", {{"Content-Type", "application/json"}},
                 capture("phc_loopback_peers_demo")),
            200);
  EXPECT_EQ(send("POST", peers.said["analytics"] + "/i/v0/e/", {{"Content-Type", "application/json"}},
                 capture("phc_someone_else_entirely")),
            401);

  const auto file = receivedOnceItShows([](const json& r) { return r["analytics"].value("requests", 0) == 2; });
  EXPECT_EQ(file["account"]["requests"], 2);
  EXPECT_EQ(file["account"]["routes"], json({{"GET v1/status", 2}}));
  EXPECT_EQ(file["account"]["signedIn"], true);
  EXPECT_EQ(file["collector"]["uploads"], 2);
  EXPECT_EQ(file["collector"]["acceptedBatches"], 1);
  EXPECT_EQ(file["collector"]["records"], 2);
  EXPECT_EQ(file["collector"]["categories"], json({{"DictationState", 1}, {"Paste", 1}}));
  EXPECT_EQ(file["analytics"]["events"], json({{"dictation_completed", 1}}));
  EXPECT_EQ(file.dump().find("private words"), std::string::npos) << "a record's text in the file";

  peers.process.closeStdin();
  EXPECT_EQ(peers.process.wait(10s), 0) << peers.process.standardError();
}

TEST_F(LoopbackPeersTest, AFileThatCannotBeWrittenEndsTheProgramWithItsReason) {
  test::ChildProcess process(RZ_LOOPBACK_PEERS,
                             {(test::currentTmp() / "tls").string(), (test::currentTmp() / "missing/received.json").string()});
  EXPECT_EQ(process.wait(10s), 1);
  EXPECT_NE(process.standardError().find("cannot write"), std::string::npos) << process.standardError();
}

}  // namespace
}  // namespace rz
