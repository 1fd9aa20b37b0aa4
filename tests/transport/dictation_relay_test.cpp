#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/settings_store.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"
#include "transport/DictationRelay.h"

namespace rz {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "kv_session_" + std::string(40, 'a');

DictationRelay relay(std::string origin = "https://dictation.example.test",
                     std::optional<std::string> build = std::nullopt) {
  return DictationRelay(std::move(origin), [] { return std::optional<std::string>(kToken); }, [] {},
                        "v3/dictation", "kv_stream_", "DictationRelay", std::move(build));
}

SpeechStreamSessionError::Kind thrownKind(const std::function<void()>& action) {
  try {
    action();
  } catch (const SpeechStreamSessionError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "nothing thrown";
  return SpeechStreamSessionError::Kind::provider;
}

class DictationRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::overrideMainForTesting(std::nullopt);
    TaskTestRuntime::defaults().remove(DictationRelay::kInstallationIDKey);
    DictationRelay::resetInstallationIDForTesting();
  }
  void TearDown() override {
    platform::Bundle::overrideMainForTesting(std::nullopt);
    DictationRelay::resetInstallationIDForTesting();
  }
  // Makes a bundle of the test's own the main bundle.
  void useBundle(const std::string& name, const platform::PlistDictionary& info) {
    auto layout = test::makeBundle(dir_.path(), name, info);
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(layout.bundlePath));
  }
  test::TempDir dir_{"rz-relay"};
};

TEST_F(DictationRelayTest, SessionTokenBoundsPrefixAndWhiteSpace) {
  const std::string prefix = DictationRelay::kSessionTokenPrefix;
  struct Case {
    std::string token;
    bool accepted;
  } cases[] = {
      {prefix + std::string(32 - prefix.size(), 'x'), true},
      {prefix + std::string(31 - prefix.size(), 'x'), false},
      {prefix + std::string(256 - prefix.size(), 'x'), true},
      {prefix + std::string(257 - prefix.size(), 'x'), false},
      {"kv_sessio_" + std::string(30, 'x'), false},
      {"KV_SESSION_" + std::string(30, 'x'), false},
      {prefix + std::string(30, 'x') + " ", false},
      {prefix + std::string(15, 'x') + "\t" + std::string(15, 'x'), false},
      {prefix + std::string(30, 'x') + "\n", false},
      {prefix + std::string(30, 'x') + "\r", false},
      {prefix + std::string(15, 'x') + "\u00A0" + std::string(15, 'x'), false},  // no-break space
      {prefix + std::string(15, 'x') + "\u2028" + std::string(15, 'x'), false},  // line separator
      // Bytes count, not characters: 10 two-byte letters reach 32 bytes.
      {prefix + std::string(1, 'x') + [] { std::string s; for (int i = 0; i < 10; ++i) s += "\u00E9"; return s; }(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DictationRelay::isAcceptableSessionToken(c.token), c.accepted) << c.token;
    if (c.accepted) {
      EXPECT_NO_THROW(relay().ticketRequest(c.token)) << c.token;
    } else {
      EXPECT_EQ(thrownKind([&] { relay().ticketRequest(c.token); }),
                SpeechStreamSessionError::Kind::invalidCredential)
          << c.token;
      EXPECT_EQ(thrownKind([&] { relay().persistentRequest(c.token); }),
                SpeechStreamSessionError::Kind::invalidCredential)
          << c.token;
    }
  }
}

TEST_F(DictationRelayTest, TicketRequestCarriesTheHeadersInOrder) {
  const auto request = relay("https://dictation.example.test", "123").ticketRequest(kToken);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://dictation.example.test/v3/dictation/ticket");
  EXPECT_EQ(request.timeout, std::chrono::seconds(5));
  const Headers expected = {
      {"X-Rirerezudu-Build", "123"},
      {"X-Rirerezudu-Protocol", "3"},
      {"X-Rirerezudu-Client-Installation", DictationRelay::installationID()},
      {"Authorization", "Bearer " + kToken},
  };
  EXPECT_EQ(request.headers, expected);
  EXPECT_FALSE(request.value("Cache-Control"));
  EXPECT_EQ(relay("https://dictation.example.test/").ticketRequest(kToken).url,
            "https://dictation.example.test/v3/dictation/ticket");
}

TEST_F(DictationRelayTest, BuildIsAnnouncedOnlyWhenItIsAPlainNumber) {
  struct Case {
    std::optional<std::string> build;
    bool announced;
  } cases[] = {
      {"123", true},
      {"9", true},
      {std::string(16, '9'), true},
      {"0123", false},
      {"0", false},
      {"12a", false},
      {"", false},
      {std::string(17, '9'), false},
      {std::nullopt, false},
      {" 123", false},
      {"\u0661\u0662", false},  // Arabic-Indic digits are not ASCII digits
  };
  const auto bare = relay("https://dictation.example.test", std::nullopt).ticketRequest(kToken);
  for (const auto& c : cases) {
    const auto request = relay("https://dictation.example.test", c.build).ticketRequest(kToken);
    if (c.announced) {
      EXPECT_EQ(request.headers.front(), std::make_pair(std::string("X-Rirerezudu-Build"), *c.build));
      EXPECT_EQ(Headers(request.headers.begin() + 1, request.headers.end()), bare.headers);
    } else {
      EXPECT_EQ(request.headers, bare.headers) << c.build.value_or("<none>");
    }
  }
}

TEST_F(DictationRelayTest, ClientBuildDefaultsToTheBundleVersionText) {
  useBundle("Helper.app", {{"CFBundleVersion", platform::PlistValue(std::string("4711"))}});
  EXPECT_EQ(DictationRelay("https://x.test", {}, {}, "v3/dictation", "kv_stream_", "DictationRelay").clientBuild,
            "4711");
  useBundle("Numeric.app", {{"CFBundleVersion", platform::PlistValue(int64_t{4711})}});
  EXPECT_EQ(DictationRelay("https://x.test", {}, {}, "v3/dictation", "kv_stream_", "DictationRelay").clientBuild,
            std::nullopt);
}

TEST_F(DictationRelayTest, HistoryHeaders) {
  useBundle("Helper.app", {{"RirerezuduSourceRevision", platform::PlistValue(std::string("abc123 dirty"))}});
  RelayURLRequest withID;
  DictationRelay::addHistoryHeaders(withID, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(withID.headers, (Headers{
                                {"X-Rirerezudu-Dictation-ID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                {"X-Rirerezudu-Diagnostics-Version", "1"},
                                {"X-Rirerezudu-Audio-Receipts-Version", "1"},
                                {"X-Rirerezudu-Trace-Origin", "app"},
                                {"X-Rirerezudu-App-Revision", "abc123 dirty"},
                            }));

  // No revision text: the header is left out, the others stay.
  useBundle("Plain.app", {{"RirerezuduSourceRevision", platform::PlistValue(true)}});
  RelayURLRequest withoutID;
  DictationRelay::addHistoryHeaders(withoutID, std::nullopt);
  EXPECT_EQ(withoutID.headers, (Headers{
                                   {"X-Rirerezudu-Diagnostics-Version", "1"},
                                   {"X-Rirerezudu-Audio-Receipts-Version", "1"},
                                   {"X-Rirerezudu-Trace-Origin", "app"},
                               }));

  // A test bundle marks its requests as synthetic.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(dir_.path() / "Runner.xctest"));
  EXPECT_EQ(DictationRelay::traceOrigin(), "synthetic_test");
  RelayURLRequest synthetic;
  DictationRelay::addHistoryHeaders(synthetic, std::nullopt);
  EXPECT_EQ(synthetic.value("X-Rirerezudu-Trace-Origin"), "synthetic_test");

  RelayURLRequest refused;
  EXPECT_THROW(DictationRelay::addHistoryHeaders(refused, "not-a-uuid"), std::invalid_argument);
}

TEST_F(DictationRelayTest, PersistentRequestIsTheSignedConnectionsStartingPoint) {
  const auto request = relay("https://127.0.0.1:8443", "77").persistentRequest(kToken);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "wss://127.0.0.1:8443/v4/dictation/connection");
  EXPECT_EQ(request.timeout, std::chrono::seconds(5));
  const Headers expected = {
      {"X-Rirerezudu-Build", "77"},
      {"X-Rirerezudu-Protocol", "4"},
      {"X-Rirerezudu-Client-Installation", DictationRelay::installationID()},
      {"Authorization", "Bearer " + kToken},
      {"X-Rirerezudu-Generation-Handoff", "1"},
      {"X-Rirerezudu-Diagnostics-Version", "1"},
      {"X-Rirerezudu-Audio-Receipts-Version", "1"},
      {"X-Rirerezudu-Trace-Origin", "app"},
  };
  EXPECT_EQ(request.headers, expected);

  const auto socketRequest = request.webSocketRequest();
  EXPECT_EQ(socketRequest.url, request.url);
  EXPECT_EQ(socketRequest.headers, request.headers);
}

TEST_F(DictationRelayTest, PersistentRequestRefusesOriginsThatMustNotCarryTheToken) {
  for (const char* origin : {"http://dictation.example.test", "wss://dictation.example.test",
                             "https://user@dictation.example.test", "https://user:secret@dictation.example.test",
                             "https://dictation.example.test/?debug=1", "dictation.example.test", ""}) {
    EXPECT_EQ(thrownKind([&] { relay(origin).persistentRequest(kToken); }),
              SpeechStreamSessionError::Kind::invalidCredential)
        << origin;
  }
}

TEST_F(DictationRelayTest, InstallationIDIsStoredOnceAndReadInLowerCase) {
  auto& defaults = TaskTestRuntime::defaults();

  // Nothing stored: a new id is made and stored.
  const std::string made = DictationRelay::installationID();
  EXPECT_TRUE(DictationRelay::canonicalUUID(made) == made) << made;
  EXPECT_EQ(defaults.string(DictationRelay::kInstallationIDKey), made);
  EXPECT_EQ(DictationRelay::installationID(), made);

  // Stored in capitals: used in lower case, left as it was.
  const std::string capitals = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  defaults.set(DictationRelay::kInstallationIDKey, platform::PlistValue(capitals));
  DictationRelay::resetInstallationIDForTesting();
  EXPECT_EQ(DictationRelay::installationID(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(defaults.string(DictationRelay::kInstallationIDKey), capitals);

  // Unparsable: replaced by a new id, which is stored.
  defaults.set(DictationRelay::kInstallationIDKey, platform::PlistValue(std::string("not-a-uuid")));
  DictationRelay::resetInstallationIDForTesting();
  const std::string replaced = DictationRelay::installationID();
  EXPECT_NE(replaced, "not-a-uuid");
  EXPECT_EQ(defaults.string(DictationRelay::kInstallationIDKey), replaced);

  // Not a text: replaced too.
  defaults.set(DictationRelay::kInstallationIDKey, platform::PlistValue(int64_t{7}));
  DictationRelay::resetInstallationIDForTesting();
  EXPECT_EQ(defaults.string(DictationRelay::kInstallationIDKey), DictationRelay::installationID());
}

TEST_F(DictationRelayTest, InstallationIDIsTheSameForConcurrentFirstUses) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = DictationRelay::installationID(); });
  for (auto& thread : threads) thread.join();
  for (const auto& id : seen) EXPECT_EQ(id, seen.front());
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// The product's relay has two fixed origins: release-test on exactly that
// channel, production on every other one, development and QA included,
// whatever the Info.plist says.
TEST(DictationProductRelayOrigin, OnlyTheReleaseTestChannelLeavesTheProductionOrigin) {
  const std::string production = "https://dictation.rirerezudu.com";
  const std::string releaseTest = "https://dictation-release-test.rirerezudu.com";
  const std::pair<std::string, std::string> cases[] = {
      {"production", production}, {"release-test", releaseTest}, {"Release-Test", production},
      {"development", production}, {"qa", production},           {"update-canary-qa", production},
      {"", production},
  };
  for (const auto& [channel, origin] : cases) {
    EXPECT_EQ(DictationProductComposition::relayOrigin(channel), origin) << channel;
  }
}

}  // namespace
}  // namespace rz
