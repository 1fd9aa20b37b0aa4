#pragma once
// One server-owned dictation against the loopback dictation service: a
// service with the speech sessions and the draft of its own, a persistent
// transport to it, and the requests (speech-stream sessions over real
// request channels and server dictation connections, TLS) that a draft
// mirror binds to. The test drives the service's draft (speech, revisions)
// and reads both sides back.
//
// Main thread; the service runs on threads of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/connection_test_support.h"
#include "speechstream/session_test_support.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz::test {

// A speech-stream preparation of the product composition over `transport`,
// handed to `done` as a controller's preparation factory answers.
inline platform::Task<void> prepareOverDictationTransport(
    std::shared_ptr<PersistentDictationTransport> transport, uint64_t generation, SpeechStreamMode mode,
    std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)> done) {
  std::shared_ptr<SpeechStreamConnectionPreparation> preparation;
  std::exception_ptr failure;
  try {
    preparation = co_await DictationProductComposition::prepare(transport, generation, mode, std::nullopt,
                                                                platform::Runtime::scheduler(), platform::MainLoop::shared());
  } catch (...) {
    failure = std::current_exception();
  }
  done(preparation, failure);
}

// A controller's preparation factory that prepares every speech-stream
// session over `transport`.
inline auto preparingOver(std::shared_ptr<PersistentDictationTransport> transport) {
  return [transport](uint64_t generation, SpeechStreamMode mode,
                     std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)> done) {
    platform::spawnOnMain(prepareOverDictationTransport(transport, generation, mode, std::move(done)));
  };
}

// The same, handing each request's server dictation connection to
// `prepared` before the controller takes the preparation: what a test says
// on the request (a `DictationDraftService::kWake`) goes through it. A
// preparation still under way when its test ends finishes in a later test
// on the same main loop, so `prepared` is called only while `listener`
// lives (a token the test fixture owns).
inline auto preparingOver(std::shared_ptr<PersistentDictationTransport> transport, std::weak_ptr<void> listener,
                          std::function<void(std::shared_ptr<ServerDictationConnection>)> prepared) {
  return [transport, listener, prepared](
             uint64_t generation, SpeechStreamMode mode,
             std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)> done) {
    auto seen = [listener, prepared, done = std::move(done)](std::shared_ptr<void> preparation,
                                                             std::exception_ptr error) {
      if (const auto made = SpeechStreamConnectionPreparation::fromOpaque(preparation))
        if (auto server = std::dynamic_pointer_cast<ServerDictationConnection>(made->connection()))
          if (!listener.expired()) prepared(server);
      done(std::move(preparation), error);
    };
    platform::spawnOnMain(prepareOverDictationTransport(transport, generation, mode, std::move(seen)));
  };
}

class LoopbackDraftDictation {
 public:
  static inline const std::string kToken = "kv_session_" + std::string(32, 'a');
  static constexpr const char* kStart = R"({"type":"session.start","capture":"continuous"})";

  // One connection of the dictation and the speech session over it.
  struct Recording {
    std::shared_ptr<PersistentDictationChannel> channel;
    std::shared_ptr<ServerDictationConnection> connection;
    std::unique_ptr<SessionHarness> harness;
    std::shared_ptr<SpeechStreamRealtimeSession> session;
    std::string id;
  };

  explicit LoopbackDraftDictation(TestCertificateAuthority& authority) : authority_(authority) {}

  static platform::MainLoop& loop() { return platform::MainLoop::shared(); }

  // A fresh service with the given draft capabilities and one persistent
  // transport to it. Ends the request in progress first.
  void serve(DictationDraftServiceOptions options = {}) {
    end();
    transport.reset();
    service.reset();
    DictationSpeechScript speech;
    speech.onStart = {R"({"type":"session.ready","version":3})"};
    sessions = std::make_unique<DictationSpeechSessions>(speech);
    draft = std::make_unique<DictationDraftService>(std::move(options));
    DictationServiceScript script;
    sessions->install(script);
    draft->install(script);
    service = std::make_unique<DictationService>(&authority_, script);
    DictationRelay relay(
        service->origin(), [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    transport = PersistentDictationTransport::make(std::move(relay), identity, nullptr, std::chrono::seconds(3),
                                                   platform::Runtime::clock(),
                                                   PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                                   platform::executorOf(loop()));
  }

  // A new request: `mirror` binds to its connection, then the speech session
  // starts; returns once the mirror took the service's first snapshot.
  void open(const std::shared_ptr<ServerDictationMirror>& mirror) {
    live = Recording{};
    live.channel = PersistentDictationChannel::make(transport);
    live.connection = ServerDictationConnection::make(live.channel, SpeechStreamMode::endpointing,
                                                      /*uploadsBeforeProviderReady=*/true, nullptr, std::nullopt,
                                                      platform::Runtime::scheduler(), platform::MainLoop::shared());
    live.connection->setEvidenceRequestID(live.channel->id());
    live.id = live.channel->id();
    mirror->bind(live.connection);
    live.harness = std::make_unique<SessionHarness>();
    auto started = live.harness->startOutcome(live.connection, SpeechStreamMode::endpointing, 0, nullptr, kStart);
    ASSERT_FALSE(started->error) << started->sessionError().what();
    live.session = *started->value;
    ASSERT_TRUE(loop().runUntil([&] { return draft->revision(live.id) >= 1 && mirror->wire().remoteRevision() >= 1; }));
  }

  // The service's connection thread runs what the test queued after the
  // request's next frame: the client says something on the request.
  void wake() {
    auto sent = startOnMain(live.connection->sendText(DictationDraftService::kWake));
    ASSERT_TRUE(loop().runUntil([&] { return sent->done; }));
    ASSERT_FALSE(sent->error);
  }

  void speak(int segment, const std::string& text) {
    draft->speak(live.id, segment, text, /*final=*/true);
    wake();
  }
  void revise(const std::string& raw, const std::string& text, std::vector<ProtectedCorrection> protections = {}) {
    draft->revise(live.id, raw, text, "", std::nullopt, std::move(protections));
    wake();
  }

  // Runs the main loop until the frames settled: the service ran its
  // operations and holds no edit, the mirror handled the last snapshot and
  // shows the service's text, and no edit is outstanding. The last is read
  // on the wire: the mirror answers a snapshot with "draft.applied" only
  // when the snapshot's command answers every edit it made, so the
  // service's seeing that answer to its latest revision means nothing the
  // mirror sent or still holds waits for the service.
  bool settle(const ServerDictationMirror& mirror) {
    const std::string id = live.id;
    const auto lastSnapshotAnswered = [&] {
      const uint64_t revision = draft->revision(id);
      const auto controls = draft->controls(id);
      return std::any_of(controls.rbegin(), controls.rend(), [&](const nlohmann::json& control) {
        return control.value("type", "") == "draft.applied" && control.value("revision", uint64_t{0}) == revision;
      });
    };
    return loop().runUntil([&] {
      return draft->waitingOperations(id) == 0 && draft->heldEdits(id) == 0 &&
             mirror.wire().remoteRevision() == draft->revision(id) && mirror.presentation() == draft->text(id) &&
             lastSnapshotAnswered();
    });
  }

  bool serviceSawCancel(const std::string& id) const {
    for (const auto& event : service->requestEvents())
      if (event.kind == DictationRequestEvent::Kind::cancel && event.requestID == id) return true;
    return false;
  }

  // Ends the request in progress (its session and connection).
  void end() {
    if (live.session) live.session->cancel();
    if (live.connection) live.connection->cancel();
    live = Recording{};
    loop().runUntilIdle();
  }

  std::shared_ptr<DictationConnectionIdentity> identity =
      std::make_shared<DictationConnectionIdentity>(currentTmp() / "account" / "connection-identity");
  std::unique_ptr<DictationSpeechSessions> sessions;
  std::unique_ptr<DictationDraftService> draft;
  std::unique_ptr<DictationService> service;
  std::shared_ptr<PersistentDictationTransport> transport;
  Recording live;

 private:
  TestCertificateAuthority& authority_;
};

}  // namespace rz::test
