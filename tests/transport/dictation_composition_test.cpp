// The product's dictation composition: the relay it describes for each
// build channel, the update hook, and connections prepared for coming
// recordings over one shared persistent transport of the loopback service.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/coro.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaAccountSessionStore.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/connection_test_support.h"
#include "support/bundle_fixture.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationRequestEvent;
using test::DictationService;
using test::DictationServiceScript;
using test::DictationSpeechScript;
using test::DictationSpeechSessions;
using Record = std::map<std::string, std::string>;

const std::string kToken = "kv_session_" + std::string(32, 'a');

TEST(DictationCompositionRelayTest, TheBuildChannelChoosesTheOrigin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"release-test", "https://dictation-release-test.rirerezudu.com"},
      {"production", "https://dictation.rirerezudu.com"},
      {"development", "https://dictation.rirerezudu.com"},
      {"qa", "https://dictation.rirerezudu.com"},
      {"update-canary-qa", "https://dictation.rirerezudu.com"},
      {"Release-Test", "https://dictation.rirerezudu.com"},
  };
  int made = 0;
  for (const auto& [channel, origin] : cases) {
    SCOPED_TRACE(channel);
    auto layout = test::makeBundle(test::currentTmp() / std::to_string(made++), "Helper.app",
                                   {{"RirerezuduBuildChannel", platform::PlistValue(channel)}});
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(layout.bundlePath));
    const auto relay = DictationProductComposition::relay();
    EXPECT_EQ(relay->origin, origin);
    EXPECT_EQ(relay->routePrefix, "v3/dictation");
    EXPECT_EQ(relay->capabilityPrefix, "kv_stream_");
    EXPECT_EQ(relay->diagnosticLabel, "DictationRelay");
  }
  platform::Bundle::overrideMainForTesting(std::nullopt);
}

TEST(DictationCompositionRelayTest, TheAccountSessionComesFromTheResolvedCacheOnly) {
  const auto cache = BetaAccountSessionStore::shared().credentialCache();
  const auto relay = DictationProductComposition::relay();
  {
    std::lock_guard guard(cache->lock);
    cache->wasResolved = false;
    cache->value = kToken;
  }
  EXPECT_EQ(relay->accountSession(), std::nullopt) << "an unresolved cache answers nothing";
  {
    std::lock_guard guard(cache->lock);
    cache->wasResolved = true;
  }
  EXPECT_EQ(relay->accountSession(), std::optional<std::string>(kToken));
  {
    std::lock_guard guard(cache->lock);
    cache->value.reset();
  }
  EXPECT_EQ(relay->accountSession(), std::nullopt);
}

TEST(DictationCompositionRelayTest, UpdateRequiredMarksTheAdmissionOnTheMainLoop) {
  auto& admission = AppUpdateAdmission::shared();
  admission.requiresUpdate = false;
  admission.requiredNoticeShown = false;
  int notices = 0;
  admission.isBusy = [] { return false; };
  admission.showRequiredUpdate = [&notices] { ++notices; };

  const auto relay = DictationProductComposition::relay();
  relay->onUpdateRequired();
  relay->onUpdateRequired();
  EXPECT_FALSE(admission.requiresUpdate) << "the hook returns before the main loop runs";
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(admission.requiresUpdate);
  // The admission was re-evaluated: the required update was announced (once).
  EXPECT_EQ(notices, 1);

  admission.isBusy = [] { return true; };
  admission.showRequiredUpdate = [] {};
  admission.requiresUpdate = false;
  admission.requiredNoticeShown = false;
}

class DictationCompositionTest : public test::LoopbackTest {
 protected:
  std::shared_ptr<DictationConnectionIdentity> identity = std::make_shared<DictationConnectionIdentity>(
      test::currentTmp() / "account" / "connection-identity");

  std::shared_ptr<PersistentDictationTransport> transportFor(const std::string& origin) {
    DictationRelay relay(
        origin, [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    return PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }
};

TEST_F(DictationCompositionTest, SuccessivePreparationsShareOneTransportWithTheirOwnRequests) {
  DictationSpeechSessions sessions(DictationSpeechScript{{}, false, false, {}, false});
  DictationServiceScript script;
  sessions.install(script);
  DictationService service(&authority, script);
  auto transport = transportFor(service.origin());

  struct Step {
    uint64_t recording;
    SpeechStreamMode mode;
    const char* start;
  };
  const std::vector<Step> steps = {
      {7, SpeechStreamMode::pushToTalk, R"({"type":"session.start","capture":"manual"})"},
      {8, SpeechStreamMode::endpointing, R"({"type":"session.start","capture":"continuous"})"},
  };
  std::vector<std::string> requestIDs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.start);
    auto outcome = test::startOnMain(
        DictationProductComposition::prepare(transport, step.recording, step.mode, std::nullopt,
                                             platform::Runtime::scheduler(), platform::MainLoop::shared()));
    ASSERT_TRUE(finish(outcome));
    ASSERT_FALSE(outcome->error) << outcome->sessionError().what();
    const auto preparation = *outcome->value;
    EXPECT_EQ(preparation->preparationID(), step.recording);
    EXPECT_EQ(preparation->mode(), step.mode);
    EXPECT_EQ(preparation->handshakeMessage(), std::optional<std::string>(step.start));
    EXPECT_EQ(preparation->handshakeTimeout(), 5s);
    EXPECT_TRUE(preparation->supportsApplicationContext());
    auto connection = std::dynamic_pointer_cast<ServerDictationConnection>(preparation->connection());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->uploadsBeforeProviderReady());
    EXPECT_EQ(connection->mode(), step.mode);
    EXPECT_TRUE(connection->workCompletion()) << "the request channel marks the work";

    // The request the service saw is the one the connection reports.
    auto records = std::make_shared<std::vector<Record>>();
    connection->setObservation([records](const Record& record) { records->push_back(record); });
    std::string id;
    ASSERT_TRUE(loop().runUntil([&] {
      for (const auto& event : service.requestEvents()) {
        if (event.kind != DictationRequestEvent::Kind::prepare) continue;
        if (std::find(requestIDs.begin(), requestIDs.end(), event.requestID) == requestIDs.end())
          id = event.requestID;
      }
      return !id.empty();
    }));
    requestIDs.push_back(id);
    // The first request ends before the next is prepared.
    preparation->cancel("test");
    ASSERT_TRUE(loop().runUntil([&] {
      for (const auto& event : service.requestEvents())
        if (event.kind == DictationRequestEvent::Kind::cancel && event.requestID == id) return true;
      return false;
    }));
    ASSERT_TRUE(loop().runUntil([&] { return connection->isCancelled(); }));
    ASSERT_FALSE(records->empty());
    EXPECT_EQ(records->back().at("server_request_id"), id);
  }
  EXPECT_NE(requestIDs[0], requestIDs[1]);
  auto opened = test::startOnMain(transport->openCount());
  ASSERT_TRUE(finish(opened));
  EXPECT_EQ(opened->value, std::optional<int64_t>(1)) << "both requests ran over one connection";
}

TEST_F(DictationCompositionTest, APreparationWhileAnotherRequestIsOpenFailsUnchanged) {
  DictationService service(&authority);
  auto transport = transportFor(service.origin());
  auto first = test::startOnMain(
      DictationProductComposition::prepare(transport, 3, SpeechStreamMode::pushToTalk, std::nullopt,
                                           platform::Runtime::scheduler(), platform::MainLoop::shared()));
  ASSERT_TRUE(finish(first));
  ASSERT_FALSE(first->error) << first->sessionError().what();

  auto second = test::startOnMain(
      DictationProductComposition::prepare(transport, 4, SpeechStreamMode::pushToTalk, std::nullopt,
                                           platform::Runtime::scheduler(), platform::MainLoop::shared()));
  ASSERT_TRUE(finish(second));
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->sessionError().kind(), SpeechStreamSessionError::Kind::relayAdmission);
  EXPECT_EQ(second->sessionError().status(), 429);
  (*first->value)->cancel("test");
}

}  // namespace
}  // namespace rz
