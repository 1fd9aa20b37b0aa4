// The relay wrapper's byte acknowledgements over an in-memory connection
// whose sends the test holds and releases one at a time: what is counted,
// how acknowledgements coalesce while one is on the wire, the terminal
// message, cancellation and failed sends.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/async_stream.h"
#include "platform/async_stream_task.h"
#include "platform/coro.h"
#include "platform/native_error.h"
#include "speechstream/connection_test_support.h"
#include "transport/DictationRelayConnection.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Kind = SpeechStreamSessionError::Kind;

// A message connection in memory. The test delivers received texts; while
// `holding`, each text send waits until the test releases it, with success
// or failure. Usable from any thread.
class HeldConnection final : public SpeechStreamWebSocketConnecting {
 public:
  using Incoming = platform::AsyncStream<std::variant<std::string, SpeechStreamSessionError>>;

  HeldConnection() {
    auto [stream, feed] = Incoming::make();
    incoming_ = std::move(stream);
    feed_ = std::move(feed);
  }

  void deliver(std::string text) { (void)feed_.yield(std::move(text)); }
  void end(SpeechStreamSessionError error) { (void)feed_.yield(std::move(error)); }

  std::atomic<bool> holding{false};

  // Texts whose send was started, in order (held ones included).
  std::vector<std::string> texts() const {
    std::lock_guard guard(lock_);
    return texts_;
  }
  std::size_t heldCount() const {
    std::lock_guard guard(lock_);
    return held_.size();
  }
  // Lets the oldest held send finish, failing it when asked.
  void release(bool fail = false) {
    std::function<void(bool)> resume;
    {
      std::lock_guard guard(lock_);
      ASSERT_FALSE(held_.empty());
      resume = std::move(held_.front());
      held_.pop_front();
    }
    resume(fail);
  }
  int cancels() const { return cancels_.load(); }
  std::vector<uint64_t> connects() const {
    std::lock_guard guard(lock_);
    return connects_;
  }

  std::optional<SpeechStreamSessionError> preparationError() const override {
    return SpeechStreamSessionError::invalidHandshake();
  }
  bool audioReceiptsSupported() const override { return true; }
  platform::Task<void> connect(uint64_t sessionID, platform::CancellationToken) override {
    std::lock_guard guard(lock_);
    connects_.push_back(sessionID);
    if (sessionID == 0) throw SpeechStreamSessionError::handshakeTimedOut();
    co_return;
  }

  platform::Task<void> sendText(std::string text) override {
    {
      std::lock_guard guard(lock_);
      texts_.push_back(text);
    }
    if (!holding) co_return;
    auto failed = std::make_shared<bool>(false);
    std::function<void(std::function<void()>)> begin = [this, failed](std::function<void()> resume) {
      std::lock_guard guard(lock_);
      held_.push_back([failed, resume = std::move(resume)](bool fail) {
        *failed = fail;
        resume();
      });
    };
    co_await platform::awaitCallback(begin);
    if (*failed) throw platform::NativeErrorException(platform::NativeError::posix(EPIPE));
  }

  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override {
    std::lock_guard guard(lock_);
    binaries_.push_back(std::move(bytes));
    co_return;
  }

  platform::Task<std::string> receiveText(platform::CancellationToken cancel) override {
    auto item = co_await platform::nextElement(incoming_, cancel);
    if (!item) throw SpeechStreamSessionError::connectionClosed(1001);
    if (auto* text = std::get_if<std::string>(&*item)) co_return std::move(*text);
    throw std::get<SpeechStreamSessionError>(*item);
  }

  void cancel() override { ++cancels_; }

 private:
  mutable std::mutex lock_;
  Incoming incoming_;
  Incoming::Continuation feed_;
  std::vector<std::string> texts_;
  std::vector<std::vector<uint8_t>> binaries_;
  std::vector<uint64_t> connects_;
  std::deque<std::function<void(bool)>> held_;
  std::atomic<int> cancels_{0};
};

std::string ack(int64_t bytes) { return DictationRelayConnection::acknowledgement("session.ack", bytes); }

class RelayConnectionTest : public test::LoopbackTest {
 protected:
  std::shared_ptr<HeldConnection> wire = std::make_shared<HeldConnection>();
  std::shared_ptr<DictationRelayConnection> relay =
      DictationRelayConnection::make(wire, "session.ack", "", "DictationRelay");

  // Delivers `text` and reads it back through the wrapper.
  auto receive(const std::string& text) {
    wire->deliver(text);
    auto received = test::startOnMain(relay->receiveText());
    EXPECT_TRUE(finish(received));
    return received;
  }
  void receiveOrFail(const std::string& text) {
    auto received = receive(text);
    ASSERT_FALSE(received->error) << text;
    EXPECT_EQ(received->value, text);
  }
  // Waits (real time, bounded) until `count` acknowledgements were started.
  bool waitForTexts(std::size_t count) {
    return loop().runUntil([&] { return wire->texts().size() >= count; }, 5s);
  }
  bool waitForHeld(std::size_t count) {
    return loop().runUntil([&] { return wire->heldCount() >= count; }, 5s);
  }
  // Lets the acknowledgement task run out (it runs on the network thread).
  void settle() { loop().runUntil([] { return false; }, 50ms); }
};

TEST_F(RelayConnectionTest, AcknowledgementTextIsExact) {
  EXPECT_EQ(ack(1234), R"({"type":"session.ack","bytes":1234})");
  EXPECT_EQ(DictationRelayConnection::acknowledgement("x.ack", 0), R"({"type":"x.ack","bytes":0})");
}

// Which received texts count, and by how many bytes. A text that does not
// count is followed by a one-byte text: the one acknowledgement then says 1.
TEST_F(RelayConnectionTest, CountsUTF8BytesOfEveryTextButAudioReceipts) {
  struct Case {
    std::string ackType;
    std::string text;
    bool counted;
  };
  const std::string receipt = R"({"type":"audio.receipt","received_bytes":3840})";
  const std::vector<Case> cases = {
      {"session.ack", std::string(1234, 'a'), true},
      {"session.ack", "\xC3\xA9", true},  // one accented letter, two bytes
      {"session.ack", receipt, false},
      {"session.ack", R"({ "type" : "audio.receipt" })", false},
      {"session.ack", R"({"type":"audio.receipt.v2"})", true},
      {"session.ack", R"({"type":"audio.receipts"})", true},
      {"session.ack", R"({"type":5})", true},
      {"session.ack", R"(["audio.receipt"])", true},
      {"session.ack", R"("audio.receipt")", true},
      {"session.ack", R"({"kind":"audio.receipt"})", true},
      {"session.ack", "audio.receipt", true},  // not JSON at all
      {"session.ack", R"({"type":"audio.receipt")", true},  // cut off
      {"provider.ack", receipt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ackType + " " + c.text.substr(0, 60));
    auto wire = std::make_shared<HeldConnection>();
    auto relay = DictationRelayConnection::make(wire, c.ackType, "", "DictationRelay");
    wire->deliver(c.text);
    auto first = test::startOnMain(relay->receiveText());
    ASSERT_TRUE(finish(first));
    ASSERT_FALSE(first->error);
    EXPECT_EQ(first->value, c.text);
    if (c.counted) {
      ASSERT_TRUE(loop().runUntil([&] { return wire->texts().size() == 1; }, 5s));
      EXPECT_EQ(wire->texts()[0], DictationRelayConnection::acknowledgement(c.ackType, c.text.size()));
    } else {
      wire->deliver("x");
      auto second = test::startOnMain(relay->receiveText());
      ASSERT_TRUE(finish(second));
      ASSERT_TRUE(loop().runUntil([&] { return wire->texts().size() == 1; }, 5s));
      EXPECT_EQ(wire->texts()[0], DictationRelayConnection::acknowledgement(c.ackType, 1));
    }
    settle();
    EXPECT_EQ(wire->texts().size(), 1u);
  }
}

TEST_F(RelayConnectionTest, TextsArrivingWhileAnAcknowledgementIsOnTheWireGoOutTogether) {
  wire->holding = true;
  receiveOrFail(std::string(5, 'a'));
  ASSERT_TRUE(waitForHeld(1));
  EXPECT_EQ(wire->texts(), std::vector<std::string>{ack(5)});

  receiveOrFail(std::string(10, 'b'));
  receiveOrFail(R"({"type":"audio.receipt"})");  // not counted, even now
  receiveOrFail(std::string(20, 'c'));
  receiveOrFail(std::string(30, 'd'));
  settle();
  EXPECT_EQ(wire->texts().size(), 1u) << "a second acknowledgement left while one was on the wire";

  wire->release();
  ASSERT_TRUE(waitForHeld(1));
  EXPECT_EQ(wire->texts(), (std::vector<std::string>{ack(5), ack(60)}));
  wire->release();
  settle();
  EXPECT_EQ(wire->texts().size(), 2u);

  // Quiet again: the next text is acknowledged at once with its own size.
  receiveOrFail(std::string(7, 'e'));
  ASSERT_TRUE(waitForHeld(1));
  EXPECT_EQ(wire->texts().back(), ack(7));
  wire->release();
}

TEST_F(RelayConnectionTest, FailedAcknowledgementDropsItsBytesAndThoseWaiting) {
  wire->holding = true;
  receiveOrFail(std::string(5, 'a'));
  ASSERT_TRUE(waitForHeld(1));
  receiveOrFail(std::string(11, 'b'));  // waits behind the failing send
  wire->release(/*fail=*/true);
  settle();
  EXPECT_EQ(wire->texts(), std::vector<std::string>{ack(5)});

  receiveOrFail(std::string(3, 'c'));
  ASSERT_TRUE(waitForHeld(1));
  EXPECT_EQ(wire->texts(), (std::vector<std::string>{ack(5), ack(3)}));
  wire->release();
}

// The acknowledgements are written from the network thread while the reader
// takes texts on its own: however the two interleave, every counted byte is
// acknowledged, and only once.
TEST_F(RelayConnectionTest, EveryCountedByteIsAcknowledgedOnceWhileTextsRaceTheAcknowledgements) {
  int64_t received = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text(static_cast<std::size_t>(i % 17 + 1), 'x');
    received += static_cast<int64_t>(text.size());
    receiveOrFail(text);
  }
  auto acknowledged = [&] {
    int64_t sum = 0;
    for (const auto& text : wire->texts()) {
      const auto at = text.find("\"bytes\":");
      if (at != std::string::npos) sum += std::stoll(text.substr(at + 8));
    }
    return sum;
  };
  ASSERT_TRUE(loop().runUntil([&] { return acknowledged() >= received; }, 5s));
  settle();
  EXPECT_EQ(acknowledged(), received);
}

TEST_F(RelayConnectionTest, TerminalMessageEndsTheStreamAsANormalCloseUncounted) {
  auto terminal = receive("");
  ASSERT_TRUE(terminal->error);
  const auto error = terminal->sessionError();
  EXPECT_EQ(error.kind(), Kind::connectionClosed);
  EXPECT_EQ(error, SpeechStreamSessionError::connectionClosed(1000));
  EXPECT_EQ(recognizeTerminalReceipt(error), SpeechStreamTerminalReceipt::webSocketNormal);
  EXPECT_EQ(diagnostics.messages("[DictationRelay]"),
            std::vector<std::string>{"[DictationRelay] phase=terminal_receipt closeCode=1000"});
  settle();
  EXPECT_TRUE(wire->texts().empty());

  // A terminal message of another wrapper is an ordinary text here.
  auto other = DictationRelayConnection::make(wire, "session.ack", "bye", "Other");
  wire->deliver("");
  auto empty = test::startOnMain(other->receiveText());
  ASSERT_TRUE(finish(empty));
  ASSERT_FALSE(empty->error);
  wire->deliver("bye");
  auto bye = test::startOnMain(other->receiveText());
  ASSERT_TRUE(finish(bye));
  EXPECT_EQ(bye->sessionError(), SpeechStreamSessionError::connectionClosed(1000));
  EXPECT_EQ(diagnostics.messages("[Other]"),
            std::vector<std::string>{"[Other] phase=terminal_receipt closeCode=1000"});
  // The empty text counted nothing, so no acknowledgement of 0 bytes left.
  settle();
  EXPECT_TRUE(wire->texts().empty());
}

TEST_F(RelayConnectionTest, AfterCancelTextsStillArriveButNothingIsAcknowledged) {
  wire->holding = true;
  receiveOrFail(std::string(4, 'a'));
  ASSERT_TRUE(waitForHeld(1));
  receiveOrFail(std::string(9, 'b'));  // pending behind the held send

  relay->cancel();
  EXPECT_EQ(wire->cancels(), 1);
  wire->release();  // the running task ends at its next turn without sending
  receiveOrFail(std::string(6, 'c'));
  settle();
  EXPECT_EQ(wire->texts(), std::vector<std::string>{ack(4)});
}

TEST_F(RelayConnectionTest, ConnectSendAndErrorsPassThroughUnchanged) {
  EXPECT_EQ(relay->preparationError(), std::nullopt);
  EXPECT_FALSE(relay->audioReceiptsSupported());

  auto connected = test::startOnMain(relay->connect(42));
  ASSERT_TRUE(finish(connected));
  EXPECT_FALSE(connected->error);
  auto refused = test::startOnMain(relay->connect(0));
  ASSERT_TRUE(finish(refused));
  EXPECT_EQ(refused->sessionError(), SpeechStreamSessionError::handshakeTimedOut());
  EXPECT_EQ(wire->connects(), (std::vector<uint64_t>{42, 0}));

  auto sent = test::startOnMain(relay->sendText(R"({"type":"session.finish"})"));
  ASSERT_TRUE(finish(sent));
  EXPECT_EQ(wire->texts(), std::vector<std::string>{R"({"type":"session.finish"})"});

  wire->end(SpeechStreamSessionError::connectionClosed(4001, "NSURLErrorDomain", -1005));
  auto ended = test::startOnMain(relay->receiveText());
  ASSERT_TRUE(finish(ended));
  EXPECT_EQ(ended->sessionError(),
            SpeechStreamSessionError::connectionClosed(4001, "NSURLErrorDomain", -1005));
  EXPECT_TRUE(diagnostics.messages("[DictationRelay]").empty());
  settle();
  EXPECT_EQ(wire->texts().size(), 1u);
}

}  // namespace
}  // namespace rz
