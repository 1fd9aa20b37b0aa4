// A dictation on the persistent path whose draft mirror refuses a service
// frame, end to end against the loopback dictation service: the recovering
// session runs each attempt over a new request, with the mirror bound to the
// attempt's connection. The service repeats a snapshot revision; the mirror
// refuses it and its connection cancels the request. The attempt must fail
// at once (its next audio send fails), the recovery reconnect over a new
// request with the mirror bound to it, and the dictation end with its
// transcript delivered once and every audio byte on the new request.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "speechstream/recovering_session_test_support.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationDraftService;
using test::DictationRequestEvent;
using test::DictationService;
using test::DictationServiceScript;
using test::DictationSpeechScript;
using test::DictationSpeechSessions;
using Json = nlohmann::json;

const std::string kToken = "kv_session_" + std::string(32, 'a');

// Enough audio at the start (800 ms) for every attempt to go out paced by
// the service's progress, so no pacing sleep waits on the virtual clock.
constexpr std::size_t kFrames = 10;

class DraftMirrorRecoveryTest : public test::LoopbackTest {
 protected:
  void SetUp() override {
    DictationSpeechScript speech;
    speech.reportProgress = true;
    sessions = std::make_unique<DictationSpeechSessions>(speech);
    DictationServiceScript script;
    sessions->install(script);
    draft.install(script);
    service = std::make_unique<DictationService>(&authority, script);
    DictationRelay relay(
        service->origin(), [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    transport = PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                                   PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                                   platform::executorOf(loop()));
  }

  void TearDown() override {
    if (session) session->cancel();
    mirror->cancel();
    for (const auto& connection : connections) connection->cancel();
    loop().runUntilIdle();
  }

  // Each attempt gets a new request on the persistent connection, and the
  // mirror is bound to it before the speech session starts, as the
  // dictation binds its mirror to every connection it opens.
  SpeechStreamRecoveringSession::Factory factory() {
    return [this](std::shared_ptr<SpeechStreamAudioInput> input, SpeechStreamRealtimeSession::Callbacks callbacks) {
      auto channel = PersistentDictationChannel::make(transport);
      auto connection = ServerDictationConnection::make(channel, SpeechStreamMode::endpointing,
                                                        /*uploadsBeforeProviderReady=*/true, nullptr, std::nullopt,
                                                        platform::Runtime::scheduler(), platform::MainLoop::shared());
      connection->setEvidenceRequestID(channel->id());
      requests.push_back(channel->id());
      connections.push_back(connection);
      mirror->bind(connection);
      return test::startAttemptOver(connection, std::move(input), std::move(callbacks));
    };
  }

  // The service runs what the test queued for request `index` once the
  // client says something on it.
  void wake(std::size_t index) {
    auto sent = test::startOnMain(connections.at(index)->sendText(DictationDraftService::kWake));
    ASSERT_TRUE(finish(sent));
    ASSERT_FALSE(sent->error);
  }

  // The mirror shows what the service's draft of request `index` holds.
  bool settled(std::size_t index) {
    const std::string id = requests.at(index);
    return loop().runUntil([&] {
      return draft.waitingOperations(id) == 0 && draft.revision(id) >= 1 &&
             mirror->wire().remoteRevision() == draft.revision(id) && mirror->presentation() == draft.text(id);
    });
  }

  bool serviceSawCancel(const std::string& id) const {
    for (const auto& event : service->requestEvents())
      if (event.kind == DictationRequestEvent::Kind::cancel && event.requestID == id) return true;
    return false;
  }

  std::shared_ptr<DictationConnectionIdentity> identity = std::make_shared<DictationConnectionIdentity>(
      test::currentTmp() / "account" / "connection-identity");
  std::unique_ptr<DictationSpeechSessions> sessions;
  DictationDraftService draft;
  std::unique_ptr<DictationService> service;
  std::shared_ptr<PersistentDictationTransport> transport;
  std::shared_ptr<test::MirrorRecord> record = std::make_shared<test::MirrorRecord>();
  std::shared_ptr<ServerDictationMirror> mirror = test::makeRecordedMirror(record);
  test::RecoveringSessionRig rig{vt.scheduler()};
  std::shared_ptr<SpeechStreamRecoveringSession> session;
  std::vector<std::string> requests;
  std::vector<std::shared_ptr<ServerDictationConnection>> connections;
};

TEST_F(DraftMirrorRecoveryTest, ARefusedServiceFrameFailsTheAttemptAtOnceAndTheDictationGoesOnOverANewRequest) {
  session = rig.make(factory());
  ASSERT_TRUE(rig.record(kFrames));
  auto opened = test::startOnMain(session->openAttempt());
  ASSERT_TRUE(finish(opened));
  ASSERT_TRUE(session->attempt());
  ASSERT_EQ(requests.size(), 1u);
  const std::string first = requests[0];
  draft.speak(first, 1, "hello there", /*final=*/true);
  wake(0);
  ASSERT_TRUE(settled(0));
  ASSERT_TRUE(loop().runUntil([&] { return !rig.reports->partials.empty(); }));
  EXPECT_EQ(rig.reports->partials.back(), "hello there");
  EXPECT_EQ(mirror->presentation(), "hello there");

  // The service sends its last snapshot again: a revision the mirror has
  // applied already, which it must refuse. Its connection cancels the request.
  std::optional<Json> lastSnapshot;
  const auto held = draft.draft(first);
  ASSERT_TRUE(held);
  for (const auto& frame : held->sent)
    if (frame.value("type", std::string()) == "draft.snapshot") lastSnapshot = frame;
  ASSERT_TRUE(lastSnapshot);
  draft.send(first, lastSnapshot->dump());
  wake(0);
  ASSERT_TRUE(loop().runUntil([&] { return serviceSawCancel(first); }));
  EXPECT_TRUE(connections[0]->isCancelled());

  // The recording goes on: the next frame cannot be sent on the cancelled
  // request, which fails the attempt at once, long before any time limit.
  ASSERT_TRUE(rig.record(2));
  ASSERT_TRUE(loop().runUntil([&] { return !rig.reports->recovery.empty(); }));
  EXPECT_EQ(rig.reports->recovery, std::vector<bool>{true});
  EXPECT_TRUE(rig.reports->failures.empty());
  const auto failed = diagnostics.messages("[SpeechStream] session=7 phase=failed category=");
  ASSERT_EQ(failed.size(), 1u);
  // What is retained is what the service had not yet acknowledged, so how
  // much depends on how soon its receipts came back (sooner now that
  // neither end holds small segments back): whole frames, at most all of
  // them since the last settled snapshot.
  const auto reconnecting = diagnostics.messages("[PrimarySpeechRecovery] session=7 phase=reconnecting attempt=1 category=" +
                                                 SpeechStreamSessionError::connectionClosed().diagnosticCategory() +
                                                 " retainedBytes=");
  ASSERT_EQ(reconnecting.size(), 1u);
  const std::string& line = reconnecting[0];
  const auto at = line.find("retainedBytes=") + std::string("retainedBytes=").size();
  const long retained = std::stol(line.substr(at));
  EXPECT_GT(retained, 0);
  EXPECT_LE(retained, 46080);
  EXPECT_EQ(retained % 3840, 0) << line;
  EXPECT_NE(line.find(" capturePreserved=true"), std::string::npos) << line;

  // After the pause, a new request with the mirror bound to it.
  advance(200ms);
  ASSERT_TRUE(loop().runUntil([&] { return requests.size() == 2 && session->attempt(); }));
  const std::string second = requests[1];
  EXPECT_NE(second, first);
  EXPECT_EQ(mirror->wire().connection(), connections[1]);
  EXPECT_EQ(record->eventsNamed("reconnect").size(), 2u);

  // The replay goes past what was shown; the dictation ends as usual.
  draft.speak(second, 1, "hello there general kenobi", /*final=*/true);
  wake(1);
  ASSERT_TRUE(settled(1));
  const auto begun = draft.draft(second);
  ASSERT_TRUE(begun && begun->begin);
  EXPECT_EQ(begun->begin->at("checkpoint").at("visible_raw"), "hello there")
      << "the new request begins from the draft the mirror holds";
  ASSERT_TRUE(loop().runUntil([&] { return rig.reports->recovery.size() == 2; }));
  EXPECT_EQ(rig.reports->partials.back(), "hello there general kenobi");
  mirror->beginFinish();
  rig.feed.end();
  auto finished = test::startOnMain(session->finish());
  for (int step = 0; step < 400 && !finished->done; ++step) {
    advance(5ms);
    loop().runUntil([&] { return finished->done; }, 20ms);
  }
  ASSERT_TRUE(finished->done);
  ASSERT_FALSE(finished->error) << finished->sessionError().what();
  EXPECT_EQ(finished->value, "hello there general kenobi");
  ASSERT_TRUE(loop().runUntil([&] { return mirror->draft().terminal; }));
  const auto delivered = mirror->delivery(false);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->text, "hello there general kenobi");
  EXPECT_FALSE(mirror->delivery(false)) << "the text is handed over once";

  // The new request heard the whole recording from its origin, once.
  EXPECT_EQ(sessions->audio(second), rig.offeredBytes());
  EXPECT_EQ(sessions->textsOfType(second, "session.finish").size(), 1u);
  EXPECT_TRUE(sessions->textsOfType(first, "session.finish").empty());
  EXPECT_TRUE(rig.reports->failures.empty());
  EXPECT_EQ(diagnostics.messages("[PrimarySpeechRecovery] session=7 phase=reconnecting").size(), 1u);
  EXPECT_TRUE(draft.problems().empty());
}

}  // namespace
}  // namespace rz
