// The event-history file uploaded over a dictation request's socket before
// the request is torn down: the chunked exchange itself (against an
// in-memory service), the drain against the loopback dictation service
// within its limit and at its 3-second guard on the virtual clock, and a
// drain that never holds the next dictation on the same transport.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/transport_error.h"
#include "speechstream/connection_test_support.h"
#include "support/dictation_diagnostics_upload.h"
#include "support/dictation_service.h"
#include "support/fake_event_history.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationDiagnosticsDrain.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelay.h"
#include "transport/DictationRelayConnection.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::DictationRequestEvent;
using test::DictationService;
using test::DictationServiceConnection;
using test::DictationServiceScript;
using test::DiagnosticsUploadReceiver;
using test::DiagnosticsUploadScript;
namespace fs = std::filesystem;
namespace Drain = DictationDiagnosticsDrain;

const std::string kToken = "kv_session_" + std::string(32, 'a');

// A file that cannot be opened reads as an empty string.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// --- The exchange itself ----------------------------------------------------------

// A service in memory: every text sent is recorded, and the replies a test
// scripts for each sent type are pushed onto the diagnostics queue.
struct ScriptedExchange {
  // Shared because the upload waits on the same queue that the sender fills.
  std::shared_ptr<DictationFrameQueue> replies = std::make_shared<DictationFrameQueue>();
  std::vector<Json> sent;
  // Left empty, it makes a service that records what it is sent and stays silent.
  std::function<std::vector<std::string>(const Json&)> answer;

  // The function refers to this object, so the exchange must outlive the upload that uses it.
  // Replies are pushed before the send completes, so they are already queued when the upload
  // starts to wait for them.
  std::function<platform::Task<void>(std::string)> sender() {
    return [this](std::string text) -> platform::Task<void> {
      sent.push_back(Json::parse(text));
      if (answer)
        for (auto& reply : answer(sent.back())) replies->push(reply);
      co_return;
    };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& object : sent) out.push_back(object["type"].get<std::string>());
    return out;
  }
};

// The replies of a well-behaved service, with one reply replaceable.
std::vector<std::string> goodReply(const Json& sent) {
  // Begin gets ready, each chunk gets an acknowledgement with its own index, and end gets a
  // receipt. The extra "x" in ready shows that unknown members do no harm.
  const std::string type = sent["type"];
  if (type == "diagnostics.begin") return {R"({"type":"diagnostics.ready","x":1})"};
  if (type == "diagnostics.chunk")
    return {Json{{"type", "diagnostics.chunk_ack"}, {"index", sent["index"]}}.dump()};
  if (type == "diagnostics.end") return {R"({"type":"diagnostics.receipt","status":201,"id":"r"})"};
  return {};
}

class DiagnosticsExchangeTest : public test::LoopbackTest {
 protected:
  // Only a path: each test writes its own bytes there, and they need not be real gzip data since
  // the exchange sends them as they are.
  fs::path file = test::currentTmp() / "history.closed.jsonl.gz";

  // Runs one upload to its end on the main loop. Taking more than 5 seconds is recorded as a
  // failure, but the outcome is still returned.
  std::shared_ptr<test::Outcome<HistoryUploadReply>> upload(ScriptedExchange& exchange) {
    auto outcome = test::startOnMain(Drain::uploadFile(file, exchange.sender(), exchange.replies));
    EXPECT_TRUE(finish(outcome, 5s));
    return outcome;
  }
};

TEST_F(DiagnosticsExchangeTest, ChunksTheFileOneAcknowledgedChunkAtATime) {
  // A full chunk is 49,152 bytes, which base64 turns into 49,152 / 3 * 4 = 65,536 characters, just
  // the bound checked below. So 120,000 bytes make two full chunks and one of 21,696.
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> chunkSizes;
  };
  const std::vector<Case> cases = {
      {"empty file", 0, {}},
      {"exactly one chunk", 49'152, {49'152}},
      {"one byte over", 49'153, {49'152, 1}},
      {"several", 120'000, {49'152, 49'152, 21'696}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto random = platform::randomBytes(c.size);
    const std::string content(random.begin(), random.end());
    writeFile(file, content);
    ScriptedExchange exchange;
    exchange.answer = goodReply;
    auto outcome = upload(exchange);
    ASSERT_FALSE(outcome->error);
    EXPECT_EQ(outcome->value->status, 201);
    EXPECT_EQ(Json::parse(outcome->value->data), Json::parse(R"({"type":"diagnostics.receipt","status":201,"id":"r"})"));

    const auto& sent = exchange.sent;
    // The two extra messages are begin and end, which an empty file sends too, with no chunk
    // between them.
    ASSERT_EQ(sent.size(), c.chunkSizes.size() + 2);
    EXPECT_EQ(sent.front().dump(), R"({"type":"diagnostics.begin"})");
    EXPECT_EQ(sent.back().dump(), R"({"type":"diagnostics.end"})");
    std::string joined;
    for (std::size_t i = 0; i < c.chunkSizes.size(); ++i) {
      const Json& chunk = sent[i + 1];
      // Exactly type, index and data; a further member would fail here.
      EXPECT_EQ(chunk.size(), 3u) << chunk.dump();
      EXPECT_EQ(chunk["type"], "diagnostics.chunk");
      // Indexes count from 0 and are integers.
      EXPECT_EQ(chunk["index"], static_cast<int64_t>(i));
      const std::string data = chunk["data"];
      EXPECT_EQ(data.find('\n'), std::string::npos);
      EXPECT_LE(data.size(), 65'536u);
      auto decoded = platform::base64Decode(data);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->size(), c.chunkSizes[i]);
      joined.append(decoded->begin(), decoded->end());
    }
    // The chunks put together in the order sent must give back the file, so a gap, a repeat or a
    // swap shows up here.
    EXPECT_EQ(joined, content);
  }
}

TEST_F(DiagnosticsExchangeTest, AWrongReplyFailsTheUploadWithBadServerResponse) {
  // Makes two chunks, 49,152 and 10,848 bytes, so a full exchange sends four messages: begin, two
  // chunks and end. The counts in the cases follow from this: 1 fails at ready, 2 at the first
  // chunk, 4 at the receipt.
  writeFile(file, std::string(60'000, 'h'));
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Json&)> answer;
    std::size_t sentBeforeFailure;
  };
  const std::vector<Case> cases = {
      {"ready replaced by a receipt",
       [](const Json& s) -> std::vector<std::string> {
         if (s["type"] == "diagnostics.begin") return {R"({"type":"diagnostics.receipt","status":200})"};
         return goodReply(s);
       },
       1},
      {"chunk 0 acknowledged as 1",
       [](const Json& s) -> std::vector<std::string> {
         if (s["type"] == "diagnostics.chunk") return {R"({"type":"diagnostics.chunk_ack","index":1})"};
         return goodReply(s);
       },
       2},
      {"index given as a float",
       [](const Json& s) -> std::vector<std::string> {
         // Cut down to an integer, 0.5 would be 0 and match the first chunk, so this shows that
         // the index's type is checked as well as its value.
         if (s["type"] == "diagnostics.chunk") return {R"({"type":"diagnostics.chunk_ack","index":0.5})"};
         return goodReply(s);
       },
       2},
      {"acknowledgement without an index",
       [](const Json& s) -> std::vector<std::string> {
         if (s["type"] == "diagnostics.chunk") return {R"({"type":"diagnostics.chunk_ack"})"};
         return goodReply(s);
       },
       2},
      {"another type where an acknowledgement belongs",
       [](const Json& s) -> std::vector<std::string> {
         // The right acknowledgement comes straight after the wrong message. The upload must fail
         // on the first one and not skip ahead to the second.
         if (s["type"] == "diagnostics.chunk") return {R"({"type":"diagnostics.ready"})", goodReply(s)[0]};
         return goodReply(s);
       },
       2},
      {"a reply that is not an object",
       [](const Json& s) -> std::vector<std::string> {
         // An array that contains the expected word is still not an object with that type.
         if (s["type"] == "diagnostics.end") return {R"(["diagnostics.receipt"])"};
         return goodReply(s);
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange;
    exchange.answer = c.answer;
    auto outcome = upload(exchange);
    auto error = outcome->nativeError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(error->code, platform::url_error::kBadServerResponse);
    EXPECT_EQ(exchange.sent.size(), c.sentBeforeFailure) << "nothing is sent after a wrong reply";
  }
}

TEST_F(DiagnosticsExchangeTest, ReceiptStatusMissingFileAndEndedQueue) {
  writeFile(file, "abc");
  {
    SCOPED_TRACE("receipt without an integer status");
    // A receipt ends the exchange even when its status is missing or is a string: the upload
    // succeeds, reports 503 and passes the receipt's text on unchanged.
    for (const char* receipt : {R"({"type":"diagnostics.receipt"})", R"({"type":"diagnostics.receipt","status":"200"})"}) {
      ScriptedExchange exchange;
      exchange.answer = [&](const Json& s) -> std::vector<std::string> {
        if (s["type"] == "diagnostics.end") return {receipt};
        return goodReply(s);
      };
      auto outcome = upload(exchange);
      ASSERT_FALSE(outcome->error);
      EXPECT_EQ(outcome->value->status, 503);
      EXPECT_EQ(Json::parse(outcome->value->data), Json::parse(receipt));
    }
  }
  {
    SCOPED_TRACE("missing file: opened only after the service is ready");
    // The file goes before the upload starts, yet begin is still sent, since the file is opened
    // only after ready arrives.
    fs::remove(file);
    ScriptedExchange exchange;
    exchange.answer = goodReply;
    auto outcome = upload(exchange);
    EXPECT_TRUE(outcome->error);
    // The failure to open must stay distinct from a wrong reply, which is reported in the URL
    // error domain.
    EXPECT_FALSE(outcome->nativeError() && outcome->nativeError()->domain == platform::kURLErrorDomain);
    EXPECT_EQ(exchange.types(), std::vector<std::string>{"diagnostics.begin"});
  }
  {
    SCOPED_TRACE("queue ended by teardown while waiting");
    writeFile(file, "abc");
    ScriptedExchange exchange;  // a silent service
    auto outcome = test::startOnMain(Drain::uploadFile(file, exchange.sender(), exchange.replies));
    // The upload sends begin and then waits for a ready that is not coming, so it must still be
    // open once the loop has nothing left to do.
    loop().runUntilIdle();
    EXPECT_FALSE(outcome->done);
    // Ending the queue hands its error to the waiting upload, which is how a teardown gets an
    // upload unstuck.
    exchange.replies->finish(platform::CancellationError());
    ASSERT_TRUE(finish(outcome, 5s));
    EXPECT_TRUE(outcome->cancelled());
  }
}

// --- The drain's wiring -----------------------------------------------------------

// A connection that only counts its teardowns and answers uploads with a
// fixed reply.
class CountingSocket final : public DictationDiagnosticsSocket {
 public:
  // Counts repeats too, because a drain may tear down twice: once from the guard and once from the
  // completion.
  void cancelImmediately() override { ++teardowns; }
  platform::Task<HistoryUploadReply> sendDiagnosticFile(fs::path file) override {
    files.push_back(file);
    co_return HistoryUploadReply{"{}", 200};
  }
  std::atomic<int> teardowns{0};
  std::vector<fs::path> files;
};

// A history that hands the transport it was given to the test instead of
// uploading, and calls the completion when told.
class HeldHistory final : public test::FakeEventHistory {
 public:
  using test::FakeEventHistory::checkpoint;
  // Keeps both arguments and calls neither, so the drain stays open until the test calls done or
  // the guard fires.
  void checkpoint(std::shared_ptr<HistoryUploadTransport> transport, std::function<void()> completion) override {
    held = std::move(transport);
    done = std::move(completion);
  }
  std::shared_ptr<HistoryUploadTransport> held;
  std::function<void()> done;
};

TEST_F(DiagnosticsExchangeTest, DrainTearsDownAtTheFirstOfCompletionAndGuard) {
  {
    SCOPED_TRACE("no history: at once, and the channel is not yielded");
    auto socket = std::make_shared<CountingSocket>();
    bool yielded = false;
    // With no history there is nothing to upload, so the teardown has already happened when start
    // returns.
    Drain::start(socket, nullptr, [&] { yielded = true; }, platform::Runtime::scheduler());
    EXPECT_EQ(socket->teardowns, 1);
    EXPECT_FALSE(yielded);
  }
  {
    SCOPED_TRACE("completion first");
    auto socket = std::make_shared<CountingSocket>();
    auto history = std::make_shared<HeldHistory>();
    bool yielded = false;
    // The channel is yielded and the history receives its transport before start returns, while
    // the socket stays up until the completion.
    Drain::start(socket, history, [&] { yielded = true; }, platform::Runtime::scheduler());
    EXPECT_TRUE(yielded);
    ASSERT_TRUE(history->held && history->done);
    EXPECT_EQ(socket->teardowns, 0);
    history->done();
    EXPECT_EQ(socket->teardowns, 1);
  }
  {
    SCOPED_TRACE("guard at 3 seconds of the continuous clock");
    auto socket = std::make_shared<CountingSocket>();
    auto history = std::make_shared<HeldHistory>();
    // The yield callback is left empty here, which start accepts.
    Drain::start(socket, history, {}, platform::Runtime::scheduler());
    vt.scheduler().advance(2999ms);
    // The condition is never true, so the loop simply runs for 50 ms of real time, giving a
    // teardown that came too early the chance to show.
    loop().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(socket->teardowns, 0);
    // 2999 ms and 1 ms make exactly 3 seconds, so the guard is pinned to the millisecond.
    vt.scheduler().advance(1ms);
    EXPECT_TRUE(loop().runUntil([&] { return socket->teardowns == 1; }, 5s));
    history->done();  // late completion only repeats the teardown
    EXPECT_EQ(socket->teardowns, 2);
  }
}

TEST_F(DiagnosticsExchangeTest, SocketTransportRefusesBodiesAndTearsDownOnCancelOrSuspend) {
  auto socket = std::make_shared<CountingSocket>();
  auto transport = Drain::socketTransport(socket);

  // A body in memory cannot go over the socket, since only files are sent there, so this fails
  // without reaching it.
  auto body = test::startOnMain(transport->send("bytes", "https://history.example/upload"));
  ASSERT_TRUE(finish(body, 5s));
  ASSERT_TRUE(body->nativeError());
  EXPECT_EQ(body->nativeError()->domain, platform::kURLErrorDomain);
  EXPECT_EQ(body->nativeError()->code, -1002);

  // The destination plays no part: the file goes to the socket, and the socket's reply comes back
  // as the result.
  auto sent = test::startOnMain(transport->sendFile("/tmp/f.gz", "https://ignored.example/"));
  ASSERT_TRUE(finish(sent, 5s));
  EXPECT_EQ(sent->value->status, 200);
  EXPECT_EQ(socket->files, std::vector<fs::path>{"/tmp/f.gz"});

  // Resuming does nothing to the socket; only suspending tears it down.
  transport->setSuspended(false);
  EXPECT_EQ(socket->teardowns, 0);
  transport->setSuspended(true);
  EXPECT_EQ(socket->teardowns, 1);
  transport->cancel();
  EXPECT_EQ(socket->teardowns, 2);
}

// --- Against the loopback service -------------------------------------------------

// The history files as the event history keeps them: the checkpoint seals
// the active batch and uploads the oldest closed one through the transport
// it was given, acknowledging it on a 2xx status.
class SpoolHistory final : public test::FakeEventHistory {
 public:
  explicit SpoolHistory(fs::path directory) : files(std::move(directory), "production", 1'000'000, platform::Runtime::clock()) {}

  using test::FakeEventHistory::checkpoint;
  void checkpoint(std::shared_ptr<HistoryUploadTransport> transport, std::function<void()> completion) override {
    // checkpoint returns while the upload runs on the main loop. The task holds no reference to
    // this object, so whoever owns the history must keep it until finished is set.
    platform::spawnOnMain(run(std::move(transport), std::move(completion)));
  }

  platform::Task<void> run(std::shared_ptr<HistoryUploadTransport> transport, std::function<void()> completion) {
    // Sealing first makes the events still in the active batch available to nextUpload.
    files.sealActive();
    if (auto upload = files.nextUpload()) {
      // Read before sending, because an acknowledged file is removed.
      uploaded = fileBytes(upload->file);
      const std::string destination = "https://history.example/upload";
      try {
        auto reply = co_await transport->sendFile(upload->file, destination);
        status = reply.status;
        // Integer division lets 200 to 299 through. With another status or an exception the file
        // stays for a later upload.
        if (reply.status / 100 == 2) files.acknowledge(upload->file);
      } catch (...) {
        // The error is kept and not passed on, so the completion below still runs and the drain
        // does not have to wait for its guard.
        failure = std::current_exception();
      }
    }
    // Set before the completion, which tears the socket down, so a test that sees the teardown
    // also sees the history as finished.
    finished = true;
    completion();
  }

  RotatingHistoryFiles files;
  std::string uploaded;
  std::optional<int64_t> status;
  std::exception_ptr failure;
  bool finished = false;
};

// A request's connection reduced to what a drain uses: the request's texts
// through the acknowledging relay connection, its "diagnostics." frames
// routed to their queue by a reader, and a counted teardown.
class RequestSocket final : public DictationDiagnosticsSocket,
                            public std::enable_shared_from_this<RequestSocket> {
 public:
  // The parameter has been moved from by the time relay is built, so relay takes the member. That
  // works because channel is declared before relay and is therefore initialised first.
  explicit RequestSocket(std::shared_ptr<PersistentDictationChannel> channel)
      : channel(std::move(channel)),
        relay(DictationRelayConnection::make(this->channel, "session.ack", "", "DictationRelay")) {}

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist
  // already.
  void startReader() { platform::spawnOnMain(read(shared_from_this())); }

  // May be called more than once: each call counts, but only the first records the time. Finishing
  // the queue wakes an upload that is waiting for a reply, which then fails with the cancellation.
  void cancelImmediately() override {
    if (teardowns++ == 0) tornDownAt = platform::Runtime::clock().continuous();
    relay->cancel();
    diagnostics->finish(platform::CancellationError());
  }
  platform::Task<HistoryUploadReply> sendDiagnosticFile(fs::path file) override {
    // Holds the socket for as long as the upload runs, even if its other owners let go of it.
    auto self = shared_from_this();
    std::function<platform::Task<void>(std::string)> send = [self](std::string text) {
      return self->relay->sendText(std::move(text));
    };
    co_return co_await Drain::uploadFile(std::move(file), send, diagnostics);
  }

  const std::shared_ptr<PersistentDictationChannel> channel;
  const std::shared_ptr<DictationRelayConnection> relay;
  const std::shared_ptr<DictationFrameQueue> diagnostics = std::make_shared<DictationFrameQueue>();
  std::atomic<int> teardowns{0};
  platform::Duration tornDownAt{};

 private:
  // Static and given a shared_ptr, so the running reader keeps the socket alive until receiving
  // fails.
  static platform::Task<void> read(std::shared_ptr<RequestSocket> self) {
    try {
      for (;;) {
        const std::string text = co_await self->relay->receiveText();
        // A plain text search for a quote followed by the prefix, without parsing the frame.
        // Frames that lack it are dropped.
        if (text.find("\"diagnostics.") != std::string::npos) self->diagnostics->push(text);
      }
    } catch (...) {
      // When the connection ends, the queue ends with the same error, so an upload waiting for a
      // reply fails and does not hang.
      self->diagnostics->finish(std::current_exception());
    }
  }
};

class DiagnosticsDrainTest : public test::LoopbackTest {
 protected:
  // Each test's identity lives in its own temporary folder and is shared by the transports the
  // test makes.
  std::shared_ptr<DictationConnectionIdentity> identity = std::make_shared<DictationConnectionIdentity>(
      test::currentTmp() / "account" / "connection-identity");
  std::shared_ptr<SpoolHistory> history = std::make_shared<SpoolHistory>(test::currentTmp() / "history");

  std::shared_ptr<PersistentDictationTransport> transportFor(const std::string& origin) {
    DictationRelay relay(
        origin, [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    return PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s, platform::Runtime::clock(),
                                              PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                              platform::executorOf(loop()));
  }

  // Connects before the reader starts, so the reader has a connection to receive from. A failed
  // connect is recorded, and the socket is returned all the same.
  std::shared_ptr<RequestSocket> openRequest(const std::shared_ptr<PersistentDictationTransport>& transport) {
    auto socket = std::make_shared<RequestSocket>(PersistentDictationChannel::make(transport));
    auto connected = test::startOnMain(socket->relay->connect(1));
    EXPECT_TRUE(finish(connected));
    EXPECT_FALSE(connected->error);
    socket->startReader();
    return socket;
  }

  // History events worth several chunks even once compressed.
  void fillHistory(int entries) {
    // Each entry holds 600 random bytes as 1,200 hex digits, which compression cannot bring much
    // below 600 bytes. So 200 entries come to about 120,000 bytes, more than two chunks of 49,152.
    for (int i = 0; i < entries; ++i) {
      HistoryFileEntry entry;
      entry.version = "1.0";
      entry.build = "123";
      entry.event = Json{{"noise", platform::lowerHex(platform::randomBytes(600))}};
      history->files.append(entry);
    }
  }
};

TEST_F(DiagnosticsDrainTest, UploadsTheSealedHistoryInAcknowledgedChunksThenTearsDown) {
  // Declared before the service because the script keeps references to it; being destroyed in
  // reverse order, the service goes first.
  DiagnosticsUploadReceiver receiver;
  DictationServiceScript script;
  script.onRequest = [&](DictationServiceConnection& connection, const DictationRequestEvent& event) {
    receiver.handle(connection, event);
  };
  DictationService service(&authority, script);
  auto transport = transportFor(service.origin());
  auto socket = openRequest(transport);
  fillHistory(200);

  const auto startedAt = platform::Runtime::clock().continuous();
  Drain::start(socket, history, [&] { socket->channel->markDiagnosticOnly(); }, platform::Runtime::scheduler());
  // Checked without running the loop: the channel is already given up for diagnostics when start
  // returns.
  EXPECT_TRUE(socket->channel->isDiagnosticOnly());
  ASSERT_TRUE(loop().runUntil([&] { return history->finished && socket->teardowns > 0; }, 10s));

  ASSERT_FALSE(history->failure);
  EXPECT_EQ(history->status, 200);
  EXPECT_GT(history->uploaded.size(), 2 * Drain::kChunkBytes);
  EXPECT_EQ(receiver.bytes(), history->uploaded) << "the service got the sealed batch byte for byte";
  const auto indexes = receiver.indexes();
  ASSERT_GE(indexes.size(), 3u);
  for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], static_cast<int64_t>(i));
  EXPECT_EQ(receiver.types().front(), "diagnostics.begin");
  EXPECT_TRUE(receiver.ended());
  EXPECT_TRUE(history->files.closedFiles().empty()) << "an acknowledged batch is removed";
  // Torn down by the history's completion, well inside the guard.
  EXPECT_EQ(socket->teardowns, 1);
  // The virtual clock moves only when a test advances it, so equal times show that the completion
  // ended the drain and not the guard.
  EXPECT_EQ(socket->tornDownAt, startedAt) << "no virtual time had to pass";

  // The guard still fires later and only repeats the harmless teardown.
  vt.scheduler().advance(3s);
  EXPECT_TRUE(loop().runUntil([&] { return socket->teardowns == 2; }, 5s));
}

TEST_F(DiagnosticsDrainTest, ASilentServiceIsGivenUpAtTheGuardWithoutHoldingTheNextDictation) {
  // Records what arrives but sends nothing back, so each drain stops after its begin.
  DiagnosticsUploadReceiver receiver(DiagnosticsUploadScript{.answer = false});
  DictationServiceScript script;
  script.onRequest = [&](DictationServiceConnection& connection, const DictationRequestEvent& event) {
    receiver.handle(connection, event);
  };
  DictationService service(&authority, script);
  auto transport = transportFor(service.origin());
  fillHistory(10);

  {
    SCOPED_TRACE("the guard ends the drain 3 seconds after it began");
    auto socket = openRequest(transport);
    const auto startedAt = platform::Runtime::clock().continuous();
    Drain::start(socket, history, [&] { socket->channel->markDiagnosticOnly(); }, platform::Runtime::scheduler());
    // Waits until begin has reached the service, so the upload is really under way before the
    // clock is moved.
    ASSERT_TRUE(loop().runUntil([&] { return receiver.types().size() >= 1; }, 10s));
    loop().runUntil([] { return false; }, 100ms);
    EXPECT_EQ(socket->teardowns, 0) << "waiting for a ready that never comes";
    vt.scheduler().advance(2999ms);
    loop().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(socket->teardowns, 0);
    vt.scheduler().advance(1ms);
    // The guard tears the socket down, which ends the queue, fails the upload and lets the history
    // finish, so this also shows that the whole chain ran.
    ASSERT_TRUE(loop().runUntil([&] { return history->finished; }, 5s));
    // The completion tears down a second time, but tornDownAt keeps the first, which is the
    // guard's.
    EXPECT_EQ(socket->tornDownAt - startedAt, Drain::kGuard);
    EXPECT_TRUE(history->failure) << "the upload failed with the queue's teardown";
    EXPECT_FALSE(history->files.closedFiles().empty()) << "the batch stays for a later upload";
  }
  {
    SCOPED_TRACE("a new request while the drain waits is admitted at once");
    // Cleared because the drain above left both set, and the wait and the check further down would
    // otherwise pass on old values.
    history->finished = false;
    history->failure = nullptr;
    auto draining = openRequest(transport);
    // The history has no new events; it offers the batch that the first drain failed to deliver.
    Drain::start(draining, history, [&] { draining->channel->markDiagnosticOnly(); }, platform::Runtime::scheduler());
    // Two begins in all: one from the drain above and one from this drain.
    ASSERT_TRUE(loop().runUntil([&] { return receiver.types().size() >= 2; }, 10s));
    // A second channel on the same transport stands for the next dictation, opened while the drain
    // still waits.
    auto next = PersistentDictationChannel::make(transport);
    auto connected = test::startOnMain(next->connect(2));
    ASSERT_TRUE(finish(connected, 5s));
    EXPECT_FALSE(connected->error) << "a draining request never refuses the next dictation";
    // The draining request was preempted: its upload ends and it is torn
    // down without waiting for the guard.
    ASSERT_TRUE(loop().runUntil([&] { return history->finished && draining->teardowns > 0; }, 5s));
    // The upload was cut short, not completed. The virtual clock was not advanced in this block,
    // so the guard cannot have been the cause.
    EXPECT_TRUE(history->failure);
  }

  // The connection closes here, not once the service is gone: its closing
  // line would otherwise land in the log of whichever test runs next.
  auto stopped = test::startOnMain(transport->stop());
  ASSERT_TRUE(finish(stopped, 5s));
}

}  // namespace
}  // namespace rz
