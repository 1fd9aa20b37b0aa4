// A speech-stream session over one dictation request, end to end against
// the loopback dictation service: the local handshake answer and the draft
// begin frame, audio out and transcript events back as provider events, the
// draft frames and the mirror's copies, "session.finish" and the final
// transcript, with audio made up or read from a WAV file; then the service
// frames the connection refuses, the readiness shapes it accepts and
// refuses, and the session's start line for an early upload.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/coro.h"
#include "platform/wav_file.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/ParsedMessage.h"
#include "speechstream/session_test_support.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/fake_event_history.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationDeliveryGate.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"
// After the gtest-based support: its namespace rz::testing would shadow ::testing there.
#include "support/audio_signal.h"
#include "support/wav_writer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationRequestEvent;
using test::DictationService;
using test::DictationServiceScript;
using test::DictationSpeechScript;
using test::DictationSpeechSessions;
using Json = nlohmann::json;
using Kind = SpeechStreamSessionError::Kind;
using Record = std::map<std::string, std::string>;

const std::string kToken = "kv_session_" + std::string(32, 'a');
constexpr const char* kStart = R"({"type":"session.start","capture":"continuous"})";
constexpr const char* kRecording = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

class ServerDictationConnectionTest : public test::LoopbackTest {
 protected:
  std::shared_ptr<DictationConnectionIdentity> identity = std::make_shared<DictationConnectionIdentity>(
      test::currentTmp() / "account" / "connection-identity");
  std::shared_ptr<test::FakeEventHistory> history = std::make_shared<test::FakeEventHistory>();

  std::shared_ptr<PersistentDictationTransport> transportFor(const std::string& origin) {
    DictationRelay relay(
        origin, [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    return PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }

  // A connection over a new request channel, with its observations kept.
  struct Built {
    std::shared_ptr<PersistentDictationChannel> channel;
    std::shared_ptr<ServerDictationConnection> connection;
    std::shared_ptr<std::vector<Record>> records = std::make_shared<std::vector<Record>>();
    std::shared_ptr<std::mutex> guard = std::make_shared<std::mutex>();
    std::vector<Record> observations() const {
      std::lock_guard lock(*guard);
      return *records;
    }
    std::vector<std::string> phases() const {
      std::vector<std::string> result;
      for (const auto& record : observations()) result.push_back(record.at("phase"));
      return result;
    }
  };
  Built build(DictationService& service, bool uploadsBeforeProviderReady) {
    Built built;
    built.channel = PersistentDictationChannel::make(transportFor(service.origin()));
    built.connection = ServerDictationConnection::make(built.channel, SpeechStreamMode::endpointing,
                                                       uploadsBeforeProviderReady, history, std::nullopt,
                                                       platform::Runtime::scheduler(), platform::MainLoop::shared());
    built.connection->setEvidenceRequestID(built.channel->id());
    // Observations come from the reader's lane and the callers' tasks.
    built.connection->setObservation([records = built.records, guard = built.guard](const Record& record) {
      std::lock_guard lock(*guard);
      records->push_back(record);
    });
    return built;
  }

  template <typename T>
  auto run(platform::Task<T> task) {
    auto outcome = test::startOnMain(std::move(task));
    EXPECT_TRUE(finish(outcome));
    return outcome;
  }
  // Lets work on other threads run out (the service, the lanes).
  void settle() { loop().runUntil([] { return false; }, 100ms); }
};

// Inner texts of the request the service read, by type.
std::vector<std::string> typesOf(const std::vector<std::string>& texts) {
  std::vector<std::string> types;
  for (const auto& text : texts) types.push_back(Json::parse(text).value("type", std::string("?")));
  return types;
}

// --- End to end -------------------------------------------------------------------

TEST_F(ServerDictationConnectionTest, ARecordingRunsThroughTheSessionAndEndsWithTheFinalTranscript) {
  DictationSpeechScript speech;
  speech.onStart = {R"({"type":"session.ready","version":3,"diagnostics_version":1,"audio_receipts_version":1})",
                    R"({"type":"speech.started","segment":1})",
                    DictationSpeechSessions::transcript(1, "hello", false),
                    R"({"type":"draft.snapshot","revision":1})"};
  speech.reportProgress = true;
  speech.audioReceipts = true;
  speech.finals = {R"({"type":"speech.completed","segment":1,"text":"hello tone"})"};
  DictationSpeechSessions sessions(speech);
  DictationServiceScript script;
  sessions.install(script);
  DictationService service(&authority, script);

  Built built = build(service, /*uploadsBeforeProviderReady=*/true);
  auto connection = built.connection;
  auto drafts = std::make_shared<std::vector<std::string>>();
  connection->bindRecordingHistory(kRecording);
  connection->bind(std::nullopt, false, nullptr, [drafts](const ReceivedMessage& frame) { drafts->push_back(frame.text); });

  // 800 ms of a 440 Hz tone, captured before the session starts (so the
  // upload is paced by the service's progress, not by real time).
  const auto format = platform::AudioFormat::float32NonInterleaved(48000, 1);
  auto input = std::make_shared<SpeechStreamAudioInput>(format, [](const SpeechStreamSessionError&) {});
  for (uint64_t frame = 0; frame < 38400; frame += 4800)
    input->append(testing::toneBuffer(format, 4800, 440, 0.5, frame));

  test::SessionHarness harness;
  auto started = harness.startOutcome(connection, SpeechStreamMode::endpointing, 0, input, kStart);
  ASSERT_FALSE(started->error) << started->sessionError().what();
  auto session = *started->value;
  // The service's first events reach the session and the mirror before the
  // recording ends.
  ASSERT_TRUE(loop().runUntil([&] { return drafts->size() >= 3 && !harness.reports->partials.empty(); }));
  input->finish();
  auto finished = test::startOnMain(session->finish());
  ASSERT_TRUE(finish(finished));
  ASSERT_FALSE(finished->error) << finished->sessionError().what();
  EXPECT_EQ(finished->value, "hello tone");
  // The service's transcript event came back to the session as a provider event.
  EXPECT_EQ(harness.reports->partials, (std::vector<std::string>{"hello", "hello tone"}));
  // The owner lets go of the finished session; the service announced
  // diagnostics, so the history is asked for its upload before teardown.
  session->cancel();

  // The request as the service read it: the start, the begin frame right
  // after it, then only byte acknowledgements and one "session.finish"
  // (never the session's own end-of-stream text); then the request's cancel.
  const std::string id = built.channel->id();
  ASSERT_TRUE(loop().runUntil([&] {
    for (const auto& event : service.requestEvents())
      if (event.kind == DictationRequestEvent::Kind::cancel && event.requestID == id) return true;
    return false;
  }));
  const auto texts = sessions.texts(id);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], kStart);
  EXPECT_EQ(Json::parse(texts[1]), Json::parse(R"({"type":"draft.begin","checkpoint":null,"finishing":false,
      "dictation_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","audio_receipts_version":1})"));
  EXPECT_EQ(sessions.textsOfType(id, "session.finish"),
            std::vector<std::string>{R"({"type":"session.finish"})"});
  for (const auto& type : typesOf(std::vector<std::string>(texts.begin() + 2, texts.end())))
    EXPECT_TRUE(type == "session.ack" || type == "session.finish") << type;

  // The tone arrived intact: up to 800 ms at 24 kHz, 16-bit (the
  // resampler may keep its last few samples).
  const std::string audio = sessions.audio(id);
  const auto bytes = static_cast<int64_t>(audio.size());
  const int64_t chunks = (bytes + 3839) / 3840;
  EXPECT_GE(bytes, 36000);
  EXPECT_LE(bytes, 38400);
  const auto samples = testing::samplesOf(std::span(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()));
  EXPECT_NEAR(testing::zeroCrossingFrequency(samples, 24000), 440, 2);

  // The mirror got the service's draft frame and a copy of every provider
  // event (progress included); the events before the end of stream are not
  // accepted as final, the final after it is.
  ASSERT_TRUE(loop().runUntil([&] { return connection->isCancelled(); }));
  ASSERT_EQ(drafts->size(), static_cast<std::size_t>(4 + chunks));
  EXPECT_EQ(Json::parse((*drafts)[0]),
            Json::parse(R"({"type":"draft.source","event":"{\"turnId\":1,\"type\":\"speechStart\"}",)"
                        R"("accept_final":false})"));
  EXPECT_EQ(Json::parse((*drafts)[1])["accept_final"], false);
  EXPECT_EQ((*drafts)[2], R"({"type":"draft.snapshot","revision":1})");
  for (int64_t k = 0; k < chunks; ++k) {
    // Progress answers audio sent just before the end of stream, so its
    // copies may go either way.
    const Json copy = Json::parse((*drafts)[3 + k]);
    EXPECT_EQ(Json::parse(copy["event"].get<std::string>())["type"], "audioProgress");
  }
  const Json last = Json::parse(drafts->back());
  EXPECT_EQ(last["accept_final"], true);
  EXPECT_EQ(Json::parse(last["event"].get<std::string>()),
            Json::parse(R"({"type":"speechComplete","turnId":1,"transcript":"hello tone"})"));
  for (const auto& frame : *drafts) EXPECT_EQ(frame.find("audio.receipt"), std::string::npos);

  // Every step observed; receipts reached the ledger and nothing else.
  const auto phases = built.phases();
  auto count = [&](const std::string& phase) { return std::count(phases.begin(), phases.end(), phase); };
  EXPECT_EQ(phases.front(), "connected");
  EXPECT_EQ(count("upload_ready"), 1);
  EXPECT_EQ(count("ready"), 1);
  EXPECT_EQ(count("audio_receipt"), chunks);
  EXPECT_EQ(count("terminal"), 1);
  EXPECT_EQ(count("cancelled"), 1);
  EXPECT_EQ(count("failed"), 0);
  const Record closing = built.observations().back();
  EXPECT_EQ(closing.at("phase"), "cancelled");
  EXPECT_EQ(closing.at("reason"), "controller_cleanup");
  EXPECT_EQ(closing.at("server_request_id"), id);
  EXPECT_EQ(closing.at("sent_bytes"), std::to_string(bytes));
  EXPECT_EQ(closing.at("sent_chunks"), std::to_string(chunks));
  EXPECT_EQ(closing.at("audioReceiptStatus"), "received");
  EXPECT_EQ(closing.at("serverReceivedBytes"), std::to_string(bytes));
  EXPECT_EQ(closing.at("processed_ms"), std::to_string(bytes / 48));
  EXPECT_TRUE(connection->diagnosticsSupported());
  EXPECT_EQ(history->checkpoints(), 1);
  EXPECT_EQ(diagnostics.messages("[DictationRelay] phase=handshake_accepted"),
            std::vector<std::string>{"[DictationRelay] phase=handshake_accepted format=canonical_v3"});

  // Each observation is also an "audio_delivery" timeline event of the recording.
  ASSERT_TRUE(loop().runUntil([&] { return history->external().size() >= phases.size(); }));
  const auto events = history->external();
  EXPECT_EQ(events.front().message, "[ServerDictation]");
  // The event carries the observation's fields as they were reported.
  const auto cancelled = std::find_if(events.begin(), events.end(), [](const DiagnosticEvent& event) {
    const auto phase = event.metadata.find("phase");
    return phase != event.metadata.end() && phase->second == "cancelled";
  });
  ASSERT_NE(cancelled, events.end());
  for (const auto& [key, value] : closing) EXPECT_EQ(cancelled->metadata.at(key), value) << key;
}

// The recording's audio comes from a WAV file as a recorder would leave it:
// 48 kHz stereo, 16-bit.
TEST_F(ServerDictationConnectionTest, ARecordingReadFromAWAVFileEndsWithTheFinalTranscript) {
  DictationSpeechScript speech;
  speech.onStart = {R"({"type":"session.ready","version":3})", R"({"type":"speech.started","segment":1})",
                    DictationSpeechSessions::transcript(1, "from", false)};
  speech.reportProgress = true;
  speech.finals = {R"({"type":"speech.completed","segment":1,"text":"from a file"})"};
  DictationSpeechSessions sessions(speech);
  DictationServiceScript script;
  sessions.install(script);
  DictationService service(&authority, script);
  Built built = build(service, /*uploadsBeforeProviderReady=*/true);

  const auto file = test::currentTmp() / "recording.wav";
  const auto written = platform::AudioFormat::int16Interleaved(48000, 2);
  testing::writeWAV(file, testing::toneBuffer(written, 38400, 660, 0.5, 0));
  const platform::PCMBuffer recording = platform::readWAVFile(file);
  ASSERT_EQ(recording.format, written);
  ASSERT_EQ(recording.frameLength, 38400u);

  auto failures = std::make_shared<std::vector<std::string>>();
  auto input = std::make_shared<SpeechStreamAudioInput>(
      recording.format, [failures](const SpeechStreamSessionError& error) { failures->push_back(error.what()); });
  input->append(recording);
  EXPECT_TRUE(failures->empty()) << failures->front();
  test::SessionHarness harness;
  auto started = harness.startOutcome(built.connection, SpeechStreamMode::endpointing, 0, input, kStart);
  ASSERT_FALSE(started->error) << started->sessionError().what();
  auto session = *started->value;
  ASSERT_TRUE(loop().runUntil([&] { return !harness.reports->partials.empty(); }));
  input->finish();
  auto finished = test::startOnMain(session->finish());
  ASSERT_TRUE(finish(finished));
  ASSERT_FALSE(finished->error) << finished->sessionError().what();
  EXPECT_EQ(finished->value, "from a file");
  EXPECT_EQ(harness.reports->partials, (std::vector<std::string>{"from", "from a file"}));
  session->cancel();

  const std::string id = built.channel->id();
  EXPECT_EQ(sessions.textsOfType(id, "session.finish"), std::vector<std::string>{R"({"type":"session.finish"})"});
  // The file's 800 ms reached the service as 24 kHz mono of the same tone.
  const std::string audio = sessions.audio(id);
  EXPECT_GE(audio.size(), 36000u);
  EXPECT_LE(audio.size(), 38400u);
  const auto samples = testing::samplesOf(std::span(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()));
  EXPECT_NEAR(testing::zeroCrossingFrequency(samples, 24000), 660, 2);
  EXPECT_NEAR(testing::rmsDBFS(samples), 20 * std::log10(0.5) - 3.01, 1.0);
  ASSERT_TRUE(loop().runUntil([&] { return built.connection->isCancelled(); }));
}

// What the transport read from a request's message goes up as it is: a draft
// frame reaches the mirror with that same value, and a provider event reaches
// the session and the mirror's copy with the one value it was written from,
// so no layer above parses it again. Nothing here goes on the network: the
// request's messages are pushed into the channel's queue as the transport
// would.
TEST_F(ServerDictationConnectionTest, AValueReadOnTheWayInIsHandedUpNotReadAgain) {
  auto channel = PersistentDictationChannel::make(transportFor("https://127.0.0.1:9"));
  auto connection =
      ServerDictationConnection::make(channel, SpeechStreamMode::endpointing, true, nullptr, std::nullopt,
                                      platform::Runtime::scheduler(), platform::MainLoop::shared());
  std::vector<ReceivedMessage> drafts;  // the handler runs on the main thread
  connection->bind(std::nullopt, false, nullptr, [&drafts](const ReceivedMessage& frame) { drafts.push_back(frame); });
  auto push = [&channel](const std::string& text) {
    auto parsed = ParsedMessage::parse(text);
    channel->queue()->push(ReceivedMessage{text, parsed});
    return parsed;
  };
  const auto completed = push(R"({"type":"draft.completed","epoch":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
  push(R"({"type":"audio.receipt","version":1,"received_bytes":2,"received_chunks":1,"forwarded_bytes":2,)"
       R"("elapsed_ms":0,"max_gap_ms":0})");
  push(R"({"type":"transcript.updated","segment":1,"text":"hello","final":false})");

  auto event = run(connection->receiveMessage());
  ASSERT_TRUE(event->value);
  ASSERT_TRUE(event->value->parsed);
  EXPECT_EQ(event->value->parsed->value, Json::parse(event->value->text));
  EXPECT_EQ(event->value->parsed->value,
            (Json{{"type", "transcript"}, {"turnId", 1}, {"transcript", "hello"}, {"final", false}}));
  loop().runUntil([&] { return drafts.size() >= 2; }, 5s);

  ASSERT_EQ(drafts.size(), 2u);  // the receipt went to the ledger only
  EXPECT_EQ(drafts[0].parsed, completed);
  const auto& copy = drafts[1];
  ASSERT_TRUE(copy.parsed);
  EXPECT_EQ(copy.parsed->value, Json::parse(copy.text));
  EXPECT_EQ(copy.parsed->value.at("type"), "draft.source");
  ASSERT_TRUE(copy.parsed->event);
  EXPECT_EQ(copy.parsed->event, event->value->parsed);  // one value for both readers
  EXPECT_EQ(Json::parse(copy.parsed->value.at("event").get<std::string>()), copy.parsed->event->value);

  connection->cancelImmediately();
  settle();
}

// Draft frames pushed onto `channel`'s queue as the service would send them.
void pushDrafts(PersistentDictationChannel& channel, int from, int to) {
  for (int i = from; i < to; ++i)
    channel.queue()->push(R"({"type":"draft.snapshot","n":)" + std::to_string(i) + "}");
}

int numberOf(const ReceivedMessage& frame) { return Json::parse(frame.text).at("n").get<int>(); }

TEST_F(ServerDictationConnectionTest, DraftFramesReachTheMainThreadInOrderAndWaitingThereIsBounded) {
  // Every frame the gate lets through is posted to the main thread; while
  // the main thread is busy the delivery stops after a bounded number.
  auto gated = std::make_shared<std::atomic<int>>(0);
  DictationDeliveryGate gate;
  gate.wait = [gated](std::string) -> platform::Task<void> {
    gated->fetch_add(1);
    co_return;
  };
  auto channel = PersistentDictationChannel::make(transportFor("https://127.0.0.1:9"));
  auto connection = ServerDictationConnection::make(channel, SpeechStreamMode::endpointing, true, nullptr, gate,
                                                    platform::Runtime::scheduler(), platform::MainLoop::shared());
  std::vector<int> handled;
  bool offMain = false;
  connection->bind(std::nullopt, false, nullptr, [&](const ReceivedMessage& frame) {
    offMain = offMain || !platform::MainLoop::shared().runsTasksOnCurrentThread();
    handled.push_back(numberOf(frame));
  });
  auto reading = test::startOnMain(connection->receiveText());
  settle();

  // The main thread does not run while 200 frames arrive.
  pushDrafts(*channel, 0, 200);
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handled.empty());
  EXPECT_LE(gated->load(), 65) << "frames waiting on the main thread are bounded";

  ASSERT_TRUE(loop().runUntil([&] { return handled.size() == 200; }, 10s));
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(handled, expected);
  EXPECT_FALSE(offMain);
  connection->cancelImmediately();
  settle();
}

// Forwards to the main loop and counts the posts.
class CountingRunner final : public platform::TaskRunner {
 public:
  void post(std::function<void()> task) override {
    posts.fetch_add(1);
    platform::MainLoop::shared().post(std::move(task));
  }
  bool runsTasksOnCurrentThread() const override {
    return platform::MainLoop::shared().runsTasksOnCurrentThread();
  }
  std::atomic<int> posts{0};
};

TEST_F(ServerDictationConnectionTest, ObservationsAndDraftFramesReachTheMainThreadInOneOrderSharingTheirHops) {
  const std::string receipt = R"({"type":"audio.receipt","version":1,"received_bytes":2,"received_chunks":1,)"
                              R"("forwarded_bytes":2,"elapsed_ms":0,"max_gap_ms":0})";
  auto channel = PersistentDictationChannel::make(transportFor("https://127.0.0.1:9"));
  CountingRunner runner;
  auto connection = ServerDictationConnection::make(channel, SpeechStreamMode::endpointing, true, nullptr,
                                                    std::nullopt, platform::Runtime::scheduler(), runner);
  std::vector<std::string> seen;  // touched on the main thread only
  bool offMain = false;
  connection->bind(std::nullopt, false, nullptr, [&](const ReceivedMessage& frame) {
    offMain = offMain || !platform::MainLoop::shared().runsTasksOnCurrentThread();
    seen.push_back("draft " + std::to_string(numberOf(frame)));
  });
  connection->setMainThreadObservation([&](Record record) {
    offMain = offMain || !platform::MainLoop::shared().runsTasksOnCurrentThread();
    seen.push_back(record.at("phase"));
  });
  auto reading = test::startOnMain(connection->receiveText());
  settle();
  const int before = runner.posts.load();

  // Everything arrives while the main thread is busy elsewhere.
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    pushDrafts(*channel, i, i + 1);
    channel->queue()->push(receipt);
    expected.push_back("draft " + std::to_string(i));
    expected.push_back("audio_receipt");
  }
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen.empty());

  ASSERT_TRUE(loop().runUntil([&] { return seen.size() >= expected.size(); }, 10s));
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(offMain);
  EXPECT_EQ(runner.posts.load() - before, 1) << "what was made while a hop was on its way rode along with it";

  // Made once the main thread has taken the batch: a hop of its own, never run in place.
  pushDrafts(*channel, 6, 7);
  ASSERT_TRUE(loop().runUntil([&] { return seen.size() == expected.size() + 1; }, 10s));
  EXPECT_EQ(seen.back(), "draft 6");
  EXPECT_EQ(runner.posts.load() - before, 2);
  connection->cancelImmediately();
  settle();
}

// Forwards posts to the main loop and keeps what may wait for its next wake
// until released, counting both.
class LazyRunner final : public platform::TaskRunner {
 public:
  void post(std::function<void()> task) override {
    posts.fetch_add(1);
    platform::MainLoop::shared().post(std::move(task));
  }
  bool postLazily(std::function<void()> task, platform::Duration) override {
    std::lock_guard guard(mutex);
    waiting.push_back(std::move(task));
    return true;
  }
  bool runsTasksOnCurrentThread() const override {
    return platform::MainLoop::shared().runsTasksOnCurrentThread();
  }
  std::size_t lazily() {
    std::lock_guard guard(mutex);
    return waiting.size();
  }
  void release() {
    std::lock_guard guard(mutex);
    for (auto& task : waiting) platform::MainLoop::shared().post(std::move(task));
    waiting.clear();
  }
  std::atomic<int> posts{0};
  std::mutex mutex;
  std::vector<std::function<void()>> waiting;
};

TEST_F(ServerDictationConnectionTest, RoutineFramesWaitForTheMainThreadsNextWakeAndAnyOtherTakesThemAlongInOrder) {
  const std::string receipt = R"({"type":"audio.receipt","version":1,"received_bytes":2,"received_chunks":1,)"
                              R"("forwarded_bytes":2,"elapsed_ms":0,"max_gap_ms":0})";
  const std::string progress = R"({"type":"recording.progress","processed_ms":40})";
  const std::string words = R"({"type":"transcript.updated","segment":1,"text":"hello","final":false})";
  const std::string snapshot = R"({"type":"draft.snapshot","n":7})";
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::string> seen;  // on the main thread, in order
    int posts;                      // hops that wake the main thread
  };
  const std::vector<Case> cases = {
      // The session's copy of the progress does not wait (a session keeps
      // progress to itself).
      {"receipts and progress wait", {receipt, progress, receipt}, {"session audioProgress"}, 0},
      {"a draft takes them along",
       {receipt, progress, snapshot},
       {"session audioProgress", "audio_receipt", "audioProgress", "draft.snapshot"},
       1},
      {"words for the session take them along, before the session hears them",
       {receipt, words},
       {"audio_receipt", "transcript", "session transcript"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = PersistentDictationChannel::make(transportFor("https://127.0.0.1:9"));
    LazyRunner runner;
    auto connection = ServerDictationConnection::make(channel, SpeechStreamMode::endpointing, true, nullptr,
                                                      std::nullopt, platform::Runtime::scheduler(), runner);
    std::vector<std::string> seen;  // main thread only
    connection->bind(std::nullopt, false, nullptr, [&](const ReceivedMessage& frame) {
      const Json value = Json::parse(frame.text);
      const std::string type = value.at("type");
      seen.push_back(type == "draft.source" ? Json::parse(value.at("event").get<std::string>()).at("type").get<std::string>()
                                            : type);
    });
    connection->setMainThreadObservation([&](Record record) { seen.push_back(record.at("phase")); });
    // The session's reads, as its frames reach it on the main thread.
    auto read = [](std::shared_ptr<ServerDictationConnection> connection,
                   std::vector<std::string>* seen) -> platform::Task<void> {
      try {
        while (true) {
          const std::string text = co_await connection->receiveText();
          seen->push_back("session " + Json::parse(text).value("type", std::string("?")));
        }
      } catch (...) {
      }
    };
    platform::spawnOnMain(read(connection, &seen));
    settle();
    const int before = runner.posts.load();

    for (const auto& frame : c.frames) channel->queue()->push(frame);
    // The main thread runs only once every frame was read and handed on.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runner.posts.load() - before, c.posts);
    settle();
    EXPECT_EQ(seen, c.seen);

    // The next wake runs what still waits, in its place.
    const auto waited = seen.size();
    runner.release();
    settle();
    if (c.posts == 0) {
      EXPECT_EQ(seen, (std::vector<std::string>{"session audioProgress", "audio_receipt", "audioProgress",
                                                "audio_receipt"}));
    } else {
      EXPECT_EQ(seen.size(), waited) << "what rode along runs once";
    }
    connection->cancelImmediately();
    settle();
  }
}

TEST_F(ServerDictationConnectionTest, AThrowingDraftHandlerEndsDeliveryAndCutsTheConnection) {
  auto channel = PersistentDictationChannel::make(transportFor("https://127.0.0.1:9"));
  auto connection = ServerDictationConnection::make(channel, SpeechStreamMode::endpointing, true, nullptr,
                                                    std::nullopt, platform::Runtime::scheduler(),
                                                    platform::MainLoop::shared());
  std::vector<int> handled;
  connection->bind(std::nullopt, false, nullptr, [&](const ReceivedMessage& frame) {
    handled.push_back(numberOf(frame));
    if (handled.back() == 5) throw std::runtime_error("refused");
  });
  auto reading = test::startOnMain(connection->receiveText());
  settle();
  // Posted to the main thread before the handler meets frame 5.
  pushDrafts(*channel, 0, 20);
  ASSERT_TRUE(loop().runUntil([&] { return connection->isCancelled(); }, 10s));
  settle();
  EXPECT_EQ(handled, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(loop().runUntil([&] { return reading->done; }));
}

// --- Refusals -------------------------------------------------------------------------

// One request admitted with uploads before readiness; the service then
// sends `frames`. The connection's next provider frame after the local
// acknowledgement is returned.
struct Refusal {
  const char* name;
  std::vector<std::string> frames;
  std::optional<Kind> error;  // none: a parser error, not a session error
};

TEST_F(ServerDictationConnectionTest, MalformedServiceFramesFailTheRequest) {
  const std::vector<Refusal> cases = {
      {"not JSON", {"nope"}, std::nullopt},
      {"not an object", {"[1,2]"}, Kind::malformedEvent},
      {"type not a string", {R"({"type":5})"}, Kind::malformedEvent},
      {"no type", {R"({"segment":1})"}, Kind::malformedEvent},
      {"draft.source from the service", {R"({"type":"draft.source","event":"{}","accept_final":true})"},
       Kind::malformedEvent},
      {"completion with another key", {R"({"type":"provider.completed","ok":true})"}, Kind::malformedEvent},
      {"unknown event", {R"({"type":"speech.paused"})"}, Kind::malformedEvent},
      {"event with an unknown key", {R"({"type":"speech.started","segment":1,"extra":2})"}, Kind::malformedEvent},
      {"readiness of another version", {R"({"type":"session.ready","version":2})"}, Kind::invalidHandshake},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    DictationServiceScript script;
    script.admitOn = "session.start";
    const auto frames = c.frames;
    script.onRequest = [frames](test::DictationServiceConnection& service, const DictationRequestEvent& event) {
      if (event.kind == DictationRequestEvent::Kind::message && event.payload == kStart)
        for (const auto& frame : frames) service.message(event.requestID, frame);
    };
    DictationService service(&authority, script);
    Built built = build(service, true);
    auto drafts = std::make_shared<std::vector<std::string>>();
    built.connection->bind(std::nullopt, false, nullptr,
                           [drafts](const ReceivedMessage& frame) { drafts->push_back(frame.text); });
    ASSERT_FALSE(run(built.connection->connect(1))->error);
    ASSERT_FALSE(run(built.connection->sendText(kStart))->error);
    EXPECT_EQ(run(built.connection->receiveText())->value,
              std::optional<std::string>(ServerDictationConnection::kEdgeUploadAcknowledgement));

    auto refused = run(built.connection->receiveText());
    ASSERT_TRUE(refused->error);
    if (c.error) {
      EXPECT_EQ(refused->sessionError().kind(), *c.error) << refused->sessionError().what();
    } else {
      EXPECT_THROW(std::rethrow_exception(refused->error), nlohmann::json::parse_error);
    }
    // The failure is observed once with its category, and the draft queue
    // ended too: the mirror got nothing of the refused frame.
    ASSERT_TRUE(loop().runUntil([&] {
      auto phases = built.phases();
      return std::count(phases.begin(), phases.end(), "failed") == 1;
    }));
    // (The draft queue's end then tears the connection down.)
    const auto records = built.observations();
    const auto failed = std::find_if(records.begin(), records.end(),
                                     [](const Record& record) { return record.at("phase") == "failed"; });
    ASSERT_NE(failed, records.end());
    EXPECT_EQ(failed->at("reason"),
              c.error ? ServerDictationConnection::failureCategory(std::make_exception_ptr(
                            SpeechStreamSessionError::of(*c.error)))
                      : std::string("transport_failure"));
    EXPECT_TRUE(drafts->empty());
    built.connection->cancel();
    ASSERT_TRUE(loop().runUntil([&] { return built.connection->isCancelled(); }));
  }
}

// --- Readiness ------------------------------------------------------------------------

TEST_F(ServerDictationConnectionTest, ReadinessShapesDecideTheHandshake) {
  struct Case {
    const char* name;
    std::string ready;
    bool accepted;
    bool announcesRecording;
    const char* format;
    bool diagnostics;
  };
  const std::vector<Case> cases = {
      {"canonical", R"({"type":"session.ready","version":3})", true, false, "canonical_v3", false},
      {"with history", R"({"type":"session.ready","version":3,"history_version":1})", true, true, "canonical_v3",
       false},
      {"with diagnostics", R"({"type":"session.ready","version":3,"diagnostics_version":1})", true, false,
       "canonical_v3", true},
      {"unknown diagnostics version", R"({"type":"session.ready","version":3,"diagnostics_version":2})", true, false,
       "canonical_v3", false},
      {"legacy review", R"({"type":"session.ready","version":3,"review_contract":2})", true, false,
       "legacy_review_v2", false},
      {"review contract 1", R"({"type":"session.ready","version":3,"review_contract":1})", false, false, "", false},
      {"version 2", R"({"type":"session.ready","version":2})", false, false, "", false},
      {"version true", R"({"type":"session.ready","version":true})", false, false, "", false},
      {"extra key", R"({"type":"session.ready","version":3,"mode":"fast"})", false, false, "", false},
      {"history 2", R"({"type":"session.ready","version":3,"history_version":2})", false, false, "", false},
      {"receipts as text", R"({"type":"session.ready","version":3,"audio_receipts_version":"1"})", false, false, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto acceptedBefore = diagnostics.messages("[DictationRelay] phase=handshake_accepted").size();
    const auto rejectedBefore = diagnostics.messages("[DictationRelay] phase=handshake_rejected").size();
    DictationSpeechScript speech;
    speech.onStart = {c.ready};
    DictationSpeechSessions sessions(speech);
    DictationServiceScript script;
    sessions.install(script);
    DictationService service(&authority, script);
    Built built = build(service, /*uploadsBeforeProviderReady=*/false);
    built.connection->bindRecordingHistory(kRecording);
    ASSERT_FALSE(run(built.connection->connect(1))->error);
    ASSERT_FALSE(run(built.connection->sendText(kStart))->error);
    auto answer = run(built.connection->receiveText());
    const std::string id = built.channel->id();
    if (c.accepted) {
      EXPECT_EQ(answer->value, std::optional<std::string>(ServerDictationConnection::kDictationAcknowledgement));
      ASSERT_TRUE(loop().runUntil([&] { return !sessions.textsOfType(id, "draft.begin").empty(); }));
      const Json begin = Json::parse(sessions.textsOfType(id, "draft.begin").front());
      EXPECT_EQ(begin.contains("dictation_id"), c.announcesRecording);
      // Receipts were not announced in the readiness, whatever the connection said.
      EXPECT_FALSE(begin.contains("audio_receipts_version"));
      const auto accepted = diagnostics.messages("[DictationRelay] phase=handshake_accepted");
      ASSERT_EQ(accepted.size(), acceptedBefore + 1);
      EXPECT_EQ(accepted.back(), std::string("[DictationRelay] phase=handshake_accepted format=") + c.format);
      EXPECT_EQ(built.connection->diagnosticsSupported(), c.diagnostics);
    } else {
      ASSERT_TRUE(answer->error);
      EXPECT_EQ(answer->sessionError(), SpeechStreamSessionError::invalidHandshake());
      EXPECT_TRUE(sessions.textsOfType(id, "draft.begin").empty());
      const auto rejected = diagnostics.messages("[DictationRelay] phase=handshake_rejected");
      ASSERT_EQ(rejected.size(), rejectedBefore + 1);
      EXPECT_EQ(rejected.back(), "[DictationRelay] phase=handshake_rejected reason=unsupported_ready_shape");
    }
    built.connection->cancel();
    ASSERT_TRUE(loop().runUntil([&] { return built.connection->isCancelled(); }));
  }
}

// The session's start line says whether its audio may go before the
// provider behind the service is ready, as on the product's persistent path.
TEST_F(ServerDictationConnectionTest, TheSessionsStartLineSaysWhetherTheUploadBeganBeforeTheProviderWasReady) {
  struct Case {
    bool uploadsBeforeProviderReady;
    const char* phase;
  };
  for (const Case& c : {Case{true, "upload_ready"}, Case{false, "provider_ready"}}) {
    SCOPED_TRACE(c.phase);
    const std::size_t before = diagnostics.messages("[SpeechStream] session=42 phase=").size();
    DictationSpeechSessions sessions(DictationSpeechScript{});
    DictationServiceScript script;
    sessions.install(script);
    DictationService service(&authority, script);
    Built built = build(service, c.uploadsBeforeProviderReady);
    test::SessionHarness harness;
    auto started = harness.startOutcome(built.connection, SpeechStreamMode::endpointing, 0, nullptr, kStart);
    ASSERT_FALSE(started->error) << started->sessionError().what();
    const auto lines = diagnostics.messages("[SpeechStream] session=42 phase=");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(),
              std::string("[SpeechStream] session=42 phase=") + c.phase +
                  " providerSessionIDPresent=true mode=ENDPOINTING preparationAgeMilliseconds=0 "
                  "authenticationPhase=recording_start partialMode=CUMULATIVE audioEncoding=PCM_24KHZ "
                  "wireSampleRateHz=24000 wireFrameDurationMilliseconds=80 wireFrameBytes=3840 "
                  "localBufferDurationMilliseconds=30000 localBufferBytes=1440000 checkpointAuthority=speechComplete "
                  "localSilenceAutoFinalize=false zdrOverride=true audioSenderLane=detached");
    (*started->value)->cancel();
    ASSERT_TRUE(loop().runUntil([&] { return built.connection->isCancelled(); }));
  }
}

// --- The end of stream and the begin frame -----------------------------------------

TEST_F(ServerDictationConnectionTest, OnlyTheExactEndOfStreamBecomesSessionFinish) {
  DictationServiceScript script;
  DictationSpeechSessions sessions(DictationSpeechScript{{}, false, false, {}, false});
  sessions.install(script);
  DictationService service(&authority, script);
  Built built = build(service, true);
  ASSERT_FALSE(run(built.connection->connect(1))->error);
  for (const char* text : {R"({"type": "endStream"})", R"({"type":"endStream"})"})
    ASSERT_FALSE(run(built.connection->sendText(text))->error);
  const std::string id = built.channel->id();
  ASSERT_TRUE(loop().runUntil([&] { return sessions.texts(id).size() == 2; }));
  EXPECT_EQ(sessions.texts(id),
            (std::vector<std::string>{R"({"type": "endStream"})", R"({"type":"session.finish"})"}));
  EXPECT_TRUE(built.connection->endStreamSent());
  built.connection->cancel();
}

TEST_F(ServerDictationConnectionTest, ABoundCheckpointIsBoundedAndAFailingHookSendsNothing) {
  DictationServiceScript script;
  DictationSpeechSessions sessions(DictationSpeechScript{{}, false, false, {}, false});
  sessions.install(script);
  DictationService service(&authority, script);
  Built built = build(service, true);

  // The checkpoint's JSON is padded with its accepted text to the limit.
  auto checkpointOf = [](std::size_t bytes) {
    ServerDictationCheckpoint checkpoint;
    const std::size_t overhead = encodeDraft(checkpoint).size();
    checkpoint.accepted.text = std::string(bytes - overhead, 'a');
    EXPECT_EQ(encodeDraft(checkpoint).size(), bytes);
    return checkpoint;
  };
  EXPECT_NO_THROW(built.connection->bind(checkpointOf(262'144), true, nullptr, nullptr));
  try {
    built.connection->bind(checkpointOf(262'145), false, nullptr, nullptr);
    ADD_FAILURE() << "an oversize checkpoint was bound";
  } catch (const SpeechStreamSessionError& error) {
    EXPECT_EQ(error.kind(), Kind::eventBackpressure);
  }

  ASSERT_FALSE(run(built.connection->connect(1))->error);
  ASSERT_FALSE(run(built.connection->sendText(kStart))->error);
  const std::string id = built.channel->id();
  ASSERT_TRUE(loop().runUntil([&] { return sessions.texts(id).size() == 2; }));
  const Json begin = Json::parse(sessions.texts(id)[1]);
  EXPECT_EQ(begin["finishing"], true) << "the refused bind changed nothing";
  EXPECT_EQ(begin["checkpoint"]["accepted"]["text"].get<std::string>().size(),
            checkpointOf(262'144).accepted.text.size());

  // A before-finish hook that throws keeps the end of stream back.
  built.connection->bind(std::nullopt, false,
                         []() -> platform::Task<void> { throw SpeechStreamSessionError::missingSpeechComplete(); },
                         nullptr);
  auto ended = run(built.connection->sendText(ServerDictationConnection::kEndStream));
  EXPECT_EQ(ended->sessionError(), SpeechStreamSessionError::missingSpeechComplete());
  EXPECT_FALSE(built.connection->endStreamSent());
  settle();
  EXPECT_EQ(sessions.textsOfType(id, "session.finish").size(), 0u);
  built.connection->cancel();
}

}  // namespace
}  // namespace rz
