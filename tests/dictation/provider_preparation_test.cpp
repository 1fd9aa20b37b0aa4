// Provider preparation ahead of a likely start, over an owner that lends it
// a dictation state the test sets, with scripted factories whose requests
// the test answers, on the main loop and virtual time.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "services/BetaServiceClient.h"
#include "speechstream/SpeechStreamConnection.h"
#include "support/dictation_controller_fixture.h"
#include "speechstream/SpeechStreamPreparation.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using PrepState = DictationController::PreparationState;
using Provider = DevelopmentTranscriptionProvider;

// A connection that is already open; it records cancels and can be broken.
class HeldConnection final : public SpeechStreamWebSocketConnecting {
 public:
  // Empty means healthy. A test sets it to make a connection that was accepted as ready report an
  // error later, which the preparation finds out at the next take.
  std::optional<SpeechStreamSessionError> broken;
  // A count and not a flag, so that a second cancel of the same connection shows up. The expected
  // value is 1 for a connection the lane gave up and 0 for one it handed over or still holds.
  int cancels = 0;
  std::optional<SpeechStreamSessionError> preparationError() const override { return broken; }
  bool audioReceiptsSupported() const override { return false; }
  // Completes without suspending, so preparing over this connection needs no timer and no peer,
  // just a drained loop.
  platform::Task<void> connect(uint64_t, platform::CancellationToken) override { co_return; }
  platform::Task<void> sendText(std::string) override { co_return; }
  platform::Task<void> sendBinary(std::vector<uint8_t>) override { co_return; }
  platform::Task<std::string> receiveText(platform::CancellationToken) override { co_return std::string(); }
  void cancel() override { ++cancels; }
};

// A coroutine that outlives the call that spawned it, so its arguments are taken by value and live
// in its frame. The result goes into a shared slot for the same reason. The 5 s limit does not
// come into play, because HeldConnection connects at once.
platform::Task<void> openInto(uint64_t id, SpeechStreamMode mode, std::shared_ptr<HeldConnection> connection,
                              std::shared_ptr<std::shared_ptr<SpeechStreamConnectionPreparation>> out) {
  *out = co_await SpeechStreamConnectionPreparation::prepareConnected(id, mode, "", std::nullopt, connection, 5s,
                                                                      platform::Runtime::clock());
}

// What the controller lends its preparation, with the dictation's state
// standing where a session would move it: the configured provider and
// factories, and no first-tap microphone (nothing holds one before a tap).
class PreparationOwner {
 public:
  // Fills the host the way a configuration would: the factories and callbacks are moved out of the
  // configuration, while the provider, the mode and the grace are copied.
  PreparationOwner(DictationController::Configuration c, platform::Scheduler& scheduler) {
    DictationProviderPreparation::Host host;
    // A function and not a value, so the preparation sees the state at the moment it asks. It
    // captures this, which ties the owner to its address.
    host.state = [this] { return state_; };
    host.provider = c.transcriptionProvider;
    host.speechStreamMode = c.speechStreamMode;
    host.appleSpeechAvailable = std::move(c.appleSpeechAvailabilityProvider);
    host.appleSpeechFactory = std::move(c.appleSpeechPreparationFactory);
    host.speechStreamFactory = std::move(c.speechStreamPreparationFactory);
    host.accessToken = std::move(c.alternateSpeechAccessToken);
    // A test process is signed out unless the test answers for the account.
    if (!host.accessToken) {
      // Used when a test leaves scriptedToken false. The shared client then answers with an
      // unconfigured error, which is how the rows about a missing alternate credential get their
      // failure.
      host.accessToken = [](double minimumValiditySeconds,
                            DictationControllerConfiguration::AccessTokenCompletion completion) {
        BetaServiceClient::shared().accessToken(minimumValiditySeconds, std::move(completion));
      };
    }
    // Passes on the configured grace. The tests leave it at its default, which shows up as
    // graceMilliseconds=2500 in their expected lines.
    host.releaseGraceMilliseconds = c.preparationReleaseGraceMilliseconds;
    host.releaseFirstTapMicrophone = [](const std::string&) { return false; };
    host.scheduleFirstTapMicrophoneRelease = [](const std::string&, int64_t) {};
    host.firstTapMicrophonePrepared = [] { return false; };
    // The scheduler comes from the caller, and the fixture passes its own, so advance can drive
    // leases and graces without real waiting.
    preparation_ = DictationProviderPreparation::make(std::move(host), scheduler, platform::MainLoop::shared());
  }
  // A copy would share the preparation, whose state callback still points at the first owner, so a
  // later setState on the copy would have no effect.
  PreparationOwner(const PreparationOwner&) = delete;
  PreparationOwner& operator=(const PreparationOwner&) = delete;

  DictationProviderPreparation& providerPreparation() const { return *preparation_; }
  PrepState preparationState() const { return preparation_->preparationState(); }
  State state() const { return state_; }
  // Changes what the host reports and notifies nobody. The preparation notices it the next time it
  // asks, for example when a late result arrives or an expiry fires.
  void setState(State state) { state_ = state; }

 private:
  // Declared before preparation_, so it is initialised before the host callback can be used and is
  // destroyed after the owner's reference to the preparation is dropped.
  State state_ = State::idle;
  std::shared_ptr<DictationProviderPreparation> preparation_;
};

// One recorded factory call, held open until the test answers it. For analyzer requests the mode
// is a filler, as their factory receives none.
struct Request {
  uint64_t generation = 0;
  SpeechStreamMode mode = SpeechStreamMode::pushToTalk;
  // Takes an object or an exception, with null for the other. Calling it is what ends the request,
  // so a test decides when, how and even how often it is answered.
  DictationControllerConfiguration::PreparationCompletion completion;
};

class ProviderPreparationTest : public test::DictationControllerFixture {
 public:  // the rows of a table drive the fixture through a reference
  std::shared_ptr<PreparationOwner> make(Provider provider, bool appleAvailable = false,
                                            SpeechStreamMode mode = SpeechStreamMode::pushToTalk) {
    // Assigned on each call, so a table row that switched availability off does not affect the
    // next one.
    available = appleAvailable;
    DictationController::Configuration c;
    c.transcriptionProvider = provider;
    c.speechStreamMode = mode;
    // Reads the fixture's member when asked and not when built, so a test can withdraw the
    // analyzer while its request is still in flight.
    c.appleSpeechAvailabilityProvider = [this] { return available; };
    // Records the call and returns without answering. The request stays in flight until the test
    // uses its completion, which gives full control over the order in which lanes finish.
    c.speechStreamPreparationFactory = [this](uint64_t g, SpeechStreamMode m,
                                              DictationControllerConfiguration::PreparationCompletion done) {
      speech.push_back({g, m, std::move(done)});
    };
    c.appleSpeechPreparationFactory = [this](uint64_t g, DictationControllerConfiguration::PreparationCompletion done) {
      apple.push_back({g, SpeechStreamMode::pushToTalk, std::move(done)});
    };
    // Without the scripted callback the configuration leaves the token source empty, and the owner
    // falls back to the shared account client. The flag therefore has to be set before make is
    // called.
    if (scriptedToken) {
      c.alternateSpeechAccessToken = [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
        tokens.push_back(std::move(done));
      };
    }
    // The owner is built on the scheduler that advance moves, so one call to advance reaches its
    // leases, graces and deadlines.
    return std::make_shared<PreparationOwner>(std::move(c), world.scheduler());
  }

  // A connected preparation over a held connection, as the product's
  // factory would make it.
  std::shared_ptr<SpeechStreamConnectionPreparation> connected(uint64_t id, SpeechStreamMode mode,
                                                               std::shared_ptr<HeldConnection> connection) {
    // The slot is shared with the coroutine, which writes to it while the loop drains. It holds
    // null until then, so the drain has to come before the return.
    auto out = std::make_shared<std::shared_ptr<SpeechStreamConnectionPreparation>>();
    platform::spawnOnMain(openInto(id, mode, std::move(connection), out));
    drain();
    return *out;
  }
  // Answers the last speech-stream request with a connection preparation.
  std::shared_ptr<HeldConnection> answerSpeech(std::size_t index) {
    auto connection = std::make_shared<HeldConnection>();
    // Uses the generation and mode the request was made with, so the answer fits it. The index
    // counts requests in the order they were asked, and at() throws if the expected request was
    // not made.
    auto preparation = connected(speech.at(index).generation, speech.at(index).mode, connection);
    speech.at(index).completion(preparation, nullptr);
    // The answer is handled on the loop, so without this the lane would still look as if it were
    // waiting when the test checks it.
    drain();
    return connection;
  }
  // The object is a plain int holding the generation of its request, so a test can tell which
  // request a taken analyzer came from. The lane treats it as opaque.
  void answerApple(std::size_t index) {
    apple.at(index).completion(std::make_shared<int>(static_cast<int>(apple.at(index).generation)), nullptr);
    drain();
  }
  // A template so that make_exception_ptr stores the concrete error type; passing a base class by
  // value would slice it and lose the category the log expects. The vector argument selects the
  // lane.
  template <typename Error>
  void fail(std::vector<Request>& requests, std::size_t index, Error error) {
    requests.at(index).completion(nullptr, std::make_exception_ptr(error));
    drain();
  }
  // Runs the take and drains once. A null result is a miss if done is true, but a take that still
  // waits if done is false, so callers who care check both.
  std::shared_ptr<void> takeSpeech(PreparationOwner& controller, SpeechStreamMode mode, bool& done) {
    // Shared with the callback, since a take that waits may be answered after this function has
    // returned. The done flag is held by reference and must therefore live in the caller for as
    // long as the take can wait.
    auto out = std::make_shared<std::shared_ptr<void>>();
    done = false;
    controller.providerPreparation().takePreparedSpeechStreamConnection(mode,
                                                                        [out, &done](std::shared_ptr<void> taken) {
                                                                          *out = std::move(taken);
                                                                          done = true;
                                                                        });
    drain();
    return *out;
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  // Where a case of a table begins in the log.
  std::size_t mark() { return diagnostics.messages().size(); }
  // The start is a position in the whole log and not among the matches. Each table case builds a
  // new owner whose generations begin at 1 again, so without the cut an earlier case's lines would
  // match as well.
  std::vector<DiagnosticEvent> eventsSince(std::size_t from, const std::string& prefix) {
    auto all = diagnostics.events();
    std::vector<DiagnosticEvent> matching;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].message.starts_with(prefix)) matching.push_back(all[i]);
    }
    return matching;
  }
  std::vector<std::string> linesSince(std::size_t from, const std::string& prefix) {
    std::vector<std::string> texts;
    for (const auto& event : eventsSince(from, prefix)) texts.push_back(event.message);
    return texts;
  }

  // Answer of the availability callback. make sets it from its argument, and a test may change it
  // afterwards.
  bool available = false;
  // Chosen before make; changing it later has no effect on an owner that already exists.
  bool scriptedToken = false;
  // Requests in the order they were asked, with no entry removed when answered. Tables clear the
  // vector for each case, so index 0 is that case's first request.
  std::vector<Request> speech;
  std::vector<Request> apple;
  // Pending token answers, filled just when scriptedToken was set. They are indexed like the
  // requests above.
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokens;
};

// Each event writes its own value of the summary; a row's setup leaves the
// lanes in the state the event needs. The expected value differs, in
// several rows, from what a function of the lanes would give.
TEST_F(ProviderPreparationTest, EveryEventWritesItsDocumentedPreparationState) {
  // A row is a label, the lanes' starting point, one action and the summary expected after it. The
  // label is named event and the action event_; the label goes into the failure trace.
  struct Row {
    const char* event;
    Provider provider;
    // Decides whether the analyzer is asked beside the speech stream. With it false, the
    // speech-stream rows have an empty analyzer lane.
    bool appleAvailable;
    std::function<void(ProviderPreparationTest&, PreparationOwner&)> setup;
    std::function<void(ProviderPreparationTest&, PreparationOwner&)> event_;
    PrepState expected;
  };
  // Serves as the event in the rows about starting a request and as the setup in rows that need
  // one in flight.
  auto likely = [](ProviderPreparationTest&, PreparationOwner& c) {
    c.providerPreparation().prepareForLikelyStart();
  };
  auto nothing = [](ProviderPreparationTest&, PreparationOwner&) {};
  const std::vector<Row> rows = {
      {"a speech-stream request starts", Provider::speechStreamTranscribe, false, nothing, likely,
       PrepState::connecting},
      {"an analyzer request starts", Provider::appleSpeechAnalyzer, false, nothing, likely, PrepState::connecting},
      {"an alternate request starts", Provider::alternateSpeech, false, nothing, likely, PrepState::connecting},
      {"a speech-stream result is accepted while the analyzer still works", Provider::speechStreamTranscribe, true,
       likely, [](auto& t, auto&) { t.answerSpeech(0); }, PrepState::ready},
      {"an analyzer result is accepted while the speech stream still works", Provider::speechStreamTranscribe, true,
       likely, [](auto& t, auto&) { t.answerApple(0); }, PrepState::ready},
      {"a speech-stream request fails with the analyzer empty", Provider::speechStreamTranscribe, false, likely,
       [](auto& t, auto&) { t.fail(t.speech, 0, SpeechStreamSessionError::invalidCredential()); }, PrepState::idle},
      {"a speech-stream request fails beside a finished analyzer", Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         // Both lanes are asked, and the analyzer finishes first. When the speech stream then
         // fails, the finished analyzer keeps the summary at ready.
         c.providerPreparation().prepareForLikelyStart();
         t.answerApple(0);
       },
       [](auto& t, auto&) { t.fail(t.speech, 0, SpeechStreamSessionError::invalidCredential()); }, PrepState::ready},
      {"a speech-stream result is rejected (recovering) with the analyzer empty", Provider::speechStreamTranscribe,
       false,
       [](auto&, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         // Set after the request was made, so the request is valid and it is the arrival of its
         // result that gets refused.
         c.setState(State::recovering);
       },
       [](auto& t, auto&) { t.answerSpeech(0); }, PrepState::idle},
      {"an analyzer request fails beside a finished speech stream", Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         // The mirror of the earlier row with a finished analyzer, but with another outcome: an
         // analyzer failure writes idle even though a speech-stream connection is held.
         c.providerPreparation().prepareForLikelyStart();
         t.answerSpeech(0);
       },
       [](auto& t, auto&) { t.fail(t.apple, 0, std::runtime_error("assets")); }, PrepState::idle},
      {"an analyzer result is rejected (no longer available) beside a working speech stream",
       Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         t.available = false;  // the bridge no longer wants it
       },
       [](auto& t, auto&) { t.answerApple(0); }, PrepState::idle},
      {"the alternate credential is unavailable", Provider::alternateSpeech, false, likely,
       [](auto& t, auto&) { t.drain(); }, PrepState::idle},
      {"a speech-stream preparation expires beside a working analyzer", Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         // The analyzer request is still unanswered when the speech stream expires at 5 s. The
         // summary becomes ready all the same, where reading the lanes would suggest connecting.
         c.providerPreparation().prepareForLikelyStart();
         t.answerSpeech(0);
       },
       [](auto& t, auto&) { t.advance(5s); }, PrepState::ready},
      {"a speech-stream preparation expires alone", Provider::speechStreamTranscribe, false,
       [](auto& t, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         t.answerSpeech(0);
       },
       [](auto& t, auto&) { t.advance(5s); }, PrepState::idle},
      {"an analyzer preparation expires beside a speech-stream request", Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         // The speech-stream request is left open, and a request in flight has no lease. After 8 s
         // the analyzer alone expires and the summary goes back to connecting.
         c.providerPreparation().prepareForLikelyStart();
         t.answerApple(0);
       },
       [](auto& t, auto&) { t.advance(8s); }, PrepState::connecting},
      {"an analyzer preparation expires alone", Provider::appleSpeechAnalyzer, false,
       [](auto& t, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         t.answerApple(0);
       },
       [](auto& t, auto&) { t.advance(8s); }, PrepState::idle},
      {"a speech-stream take misses beside a working analyzer", Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         // The speech lane is empty after the failure while the analyzer still works. The take
         // therefore misses at once, and it writes connecting for the analyzer.
         t.fail(t.speech, 0, SpeechStreamSessionError::invalidCredential());
       },
       [](auto& t, auto& c) {
         bool done = false;
         EXPECT_EQ(t.takeSpeech(c, SpeechStreamMode::pushToTalk, done), nullptr);
       },
       PrepState::connecting},
      {"a speech-stream take hits with the analyzer empty", Provider::speechStreamTranscribe, false,
       [](auto& t, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         t.answerSpeech(0);
       },
       [](auto& t, auto& c) {
         bool done = false;
         // The connection itself is dropped here; this row is about the summary, which turns idle
         // because no other lane holds anything.
         EXPECT_NE(t.takeSpeech(c, SpeechStreamMode::pushToTalk, done), nullptr);
       },
       PrepState::idle},
      {"an analyzer take hits beside a finished speech stream", Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         // Both lanes are finished, yet taking the analyzer writes idle. The speech-stream
         // connection is still held, another case where the summary does not follow the lanes.
         c.providerPreparation().prepareForLikelyStart();
         t.answerSpeech(0);
         t.answerApple(0);
       },
       [](auto& t, auto& c) { c.providerPreparation().takePreparedAppleSpeechAnalyzer([](std::shared_ptr<void>) {}); },
       PrepState::idle},
      {"a cancel while idle with an alternate request", Provider::alternateSpeech, false, likely,
       [](auto&, auto& c) { c.providerPreparation().cancelPreparation("active Space changed"); }, PrepState::idle},
      {"a cancel while idle with nothing held and a summary left by a dictation", Provider::speechStreamTranscribe,
       false,
       [](auto&, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         // The way to get a stale summary: a cancel during a recording empties the lanes but
         // leaves the summary alone. Back at idle, connecting remains with nothing behind it, and
         // the next cancel has to clear it.
         c.setState(State::recording);
         c.providerPreparation().cancelPreparation("account sign-in started");  // leaves the summary connecting
         c.setState(State::idle);
       },
       [](auto&, auto& c) { c.providerPreparation().cancelPreparation("active application changed"); },
       PrepState::idle},
      {"a broken speech-stream preparation is discarded at a take beside a working analyzer",
       Provider::speechStreamTranscribe, true,
       [](auto& t, auto& c) {
         c.providerPreparation().prepareForLikelyStart();
         t.answerSpeech(0);
       },
       [](auto& t, auto& c) {
         // The setup dropped the connection that answerSpeech returned, so it is reached again
         // through the lane. The cast below holds because answerSpeech builds its preparations
         // over a HeldConnection.
         auto held = SpeechStreamConnectionPreparation::fromOpaque(
             c.providerPreparation().preparedSpeechStreamConnection()->preparation);
         std::static_pointer_cast<HeldConnection>(held->connection())->broken =
             SpeechStreamSessionError::connectionClosed();
         bool done = false;
         // The discard and the miss happen within this one call. The value that remains is ready,
         // although the analyzer beside it is still working.
         EXPECT_EQ(t.takeSpeech(c, SpeechStreamMode::pushToTalk, done), nullptr);
       },
       PrepState::ready},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    // Empties the record of earlier rows, so that index 0 in a row's lambdas means the request
    // this row made.
    speech.clear();
    apple.clear();
    auto controller = make(row.provider, row.appleAvailable);
    row.setup(*this, *controller);
    row.event_(*this, *controller);
    EXPECT_EQ(controller->preparationState(), row.expected);
    // Ends what the row left in its lanes before the owner goes away, and the drain lets the
    // resulting work finish before the next row starts.
    controller->providerPreparation().cancelPreparation("row done");
    drain();
  }
}

// The lane accepted the connection as ready and is not told that it broke. The take has to ask the
// connection, throw it away and answer with a miss.
TEST_F(ProviderPreparationTest, ABrokenPreparationIsDiscardedBeforeTheTake) {
  auto controller = make(Provider::speechStreamTranscribe);
  controller->providerPreparation().prepareForLikelyStart();
  auto connection = answerSpeech(0);
  ASSERT_EQ(controller->preparationState(), PrepState::ready);
  // Set after the ready check, so the preparation was sound when accepted and the error can be
  // found only at the take.
  connection->broken = SpeechStreamSessionError::connectionClosed();
  bool done = false;
  EXPECT_EQ(takeSpeech(*controller, SpeechStreamMode::pushToTalk, done), nullptr);
  // Tells the null above apart from a take that still waits: with the broken preparation gone
  // there is no request in flight to wait for.
  EXPECT_TRUE(done);
  EXPECT_EQ(connection->cancels, 1);
  // A closed connection is logged in the transport category, under generation 1, to which the
  // broken preparation belonged.
  EXPECT_EQ(lines("[SpeechStream] preparation=1 phase=prewarm_failed"),
            std::vector<std::string>{"[SpeechStream] preparation=1 phase=prewarm_failed category=transport "
                                     "microphoneStarted=false"});
  // The take found the lane already moved on: a miss for the new generation.
  EXPECT_EQ(lines("[SpeechStream] preparation=2 phase=prewarm_consumed"),
            std::vector<std::string>{"[SpeechStream] preparation=2 phase=prewarm_consumed prewarm=miss"});
}

// Each case makes one take, before or after the request is answered. The checks after it cover
// what any take must leave behind: an empty lane, an idle summary and no late expiry.
TEST_F(ProviderPreparationTest, SpeechStreamTakesHitWaitMissAndMismatch) {
  struct Case {
    const char* name;
    bool answerFirst;      // finished before the take, or answered while it waits
    bool fails;            // the request fails instead
    // The mode the take asks for. The request is made in push to talk, so endpointing stands for a
    // start that cannot use it.
    SpeechStreamMode expected;
    bool hit;
    // Compared with the last matching line of the case.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"finished", true, false, SpeechStreamMode::pushToTalk, true,
       "[SpeechStream] preparation=1 phase=prewarm_consumed prewarm=hit mode=PUSH_TO_TALK "
       "preparationAgeMilliseconds=250"},
      {"in flight", false, false, SpeechStreamMode::pushToTalk, true,
       "[SpeechStream] preparation=1 phase=prewarm_consumed prewarm=hit mode=PUSH_TO_TALK "
       "preparationAgeMilliseconds=0"},
      {"in flight, then failed", false, true, SpeechStreamMode::pushToTalk, false,
       "[SpeechStream] preparation=1 phase=prewarm_consumed prewarm=miss"},
      {"another mode", true, false, SpeechStreamMode::endpointing, false,
       "[SpeechStream] preparation=1 phase=prewarm_contract_mismatch preparedMode=PUSH_TO_TALK "
       "expectedMode=ENDPOINTING prewarm=miss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = mark();
    speech.clear();
    auto controller = make(Provider::speechStreamTranscribe);
    controller->providerPreparation().prepareForLikelyStart();
    std::shared_ptr<HeldConnection> connection;
    if (c.answerFirst) {
      connection = answerSpeech(0);
      // The age in the log counts from the moment the preparation was ready: 250 ms here, but 0 in
      // the in-flight case, where the take gets the result as soon as it arrives.
      advance(250ms);
    }
    bool done = false;
    std::shared_ptr<void> taken;
    // Not done through takeSpeech, which returns what has arrived after one drain. Here the value
    // must stay visible while the request is answered further down.
    controller->providerPreparation().takePreparedSpeechStreamConnection(c.expected, [&](std::shared_ptr<void> value) {
      taken = std::move(value);
      done = true;
    });
    drain();
    EXPECT_EQ(done, c.answerFirst) << "a take waits only for a request in flight";
    if (!c.answerFirst) {
      // The waiting take has to be answered by a failure as well; a start must not be left waiting
      // for a request that has already ended.
      if (c.fails) {
        fail(speech, 0, SpeechStreamSessionError::invalidCredential());
      } else {
        connection = answerSpeech(0);
      }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(taken != nullptr, c.hit);
    if (c.hit) {
      // The taker gets the connection that was prepared and not a fresh one, which is the point of
      // preparing ahead.
      EXPECT_EQ(SpeechStreamConnectionPreparation::fromOpaque(taken)->connection(), connection);
    }
    // The failing case has no connection. For the others a hit leaves the connection open for its
    // new owner, while a mismatch cancels it once.
    if (connection) {
      EXPECT_EQ(connection->cancels, c.hit ? 0 : 1);
    }
    // The prefix is cut short on purpose: prewarm_con matches both prewarm_consumed and
    // prewarm_contract_mismatch, so one query serves all four cases.
    const auto consumed = linesSince(from, "[SpeechStream] preparation=1 phase=prewarm_con");
    ASSERT_FALSE(consumed.empty());
    EXPECT_EQ(consumed.back(), c.line);
    EXPECT_EQ(controller->preparationState(), PrepState::idle);
    EXPECT_FALSE(controller->providerPreparation().preparedSpeechStreamConnection());
    // The expiry armed at ready finds nothing left to expire.
    advance(6s);
    // The 6 s above pass the 5 s lease. An expiry line here would mean a timer had acted on a
    // connection that now belongs to someone else.
    EXPECT_TRUE(linesSince(from, "[SpeechStream] preparation=1 phase=prewarm_lease_expired").empty());
  }
}

// A result can be unwanted for two reasons: its generation has passed, or the controller is busy
// with a recovery. In both cases the connection it brings has to be closed, or it would stay open
// with no owner.
TEST_F(ProviderPreparationTest, LateResultsForAStaleGenerationOrARecoveringControllerAreCancelled) {
  struct Case {
    const char* name;
    // Runs between the request and its answer, which is the window in which a result becomes
    // stale.
    std::function<void(PreparationOwner&)> meanwhile;
    const char* line;
  };
  // The logged current generation shows which rule applied. A cancel moved it from 1 to 2; in the
  // recovery cases it is still 1, so the refusal there comes from the state.
  const std::vector<Case> cases = {
      {"cancelled meanwhile", [](auto& c) { c.providerPreparation().cancelPreparation("active Space changed"); },
       "[SpeechStream] preparation=1 phase=stale_prewarm_result_ignored currentGeneration=2"},
      {"recovering", [](auto& c) { c.setState(State::recovering); },
       "[SpeechStream] preparation=1 phase=stale_prewarm_result_ignored currentGeneration=1"},
      {"offering recovery", [](auto& c) { c.setState(State::recoveryAvailable); },
       "[SpeechStream] preparation=1 phase=stale_prewarm_result_ignored currentGeneration=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = mark();
    speech.clear();
    auto controller = make(Provider::speechStreamTranscribe);
    controller->providerPreparation().prepareForLikelyStart();
    c.meanwhile(*controller);
    auto connection = answerSpeech(0);
    EXPECT_EQ(connection->cancels, 1);
    EXPECT_FALSE(controller->providerPreparation().preparedSpeechStreamConnection());
    // In the recovery cases nothing had cleared the request before, so the refused result must
    // also end it. Otherwise the lane would look busy and later likely starts would ask for
    // nothing.
    EXPECT_FALSE(controller->providerPreparation().hasSpeechStreamRequest());
    EXPECT_EQ(linesSince(from, "[SpeechStream] preparation=1 phase=stale"), std::vector<std::string>{c.line});
    // The cancel of a late result has a fixed reason of its own, whatever made it late.
    EXPECT_EQ(linesSince(from, "[SpeechStream] preparation=1 phase=prewarm_cancelled reason=stale"),
              std::vector<std::string>{"[SpeechStream] preparation=1 phase=prewarm_cancelled "
                                       "reason=stale Dictation preparation result authenticated=false "
                                       "microphoneStarted=false audioChunks=0"});
  }
}

// Uses two clocks that must not be mixed up: the lease counts from the latest likely start that
// found the connection ready, not from when it was opened.
TEST_F(ProviderPreparationTest, TheSpeechStreamLeaseIsRenewedByEachLikelyStartAndThenExpires) {
  auto controller = make(Provider::speechStreamTranscribe);
  controller->providerPreparation().prepareForLikelyStart();
  // Arrives while the first request is in flight, so it neither asks again nor replaces it.
  controller->providerPreparation().prepareForLikelyStart();
  EXPECT_EQ(speech.size(), 1u) << "one request at a time";
  auto connection = answerSpeech(0);
  advance(4s);
  controller->providerPreparation().prepareForLikelyStart();  // found finished: renews the lease, asks nothing
  EXPECT_EQ(speech.size(), 1u);
  // Now 8.9 s after the connection was ready, well past one lease, but 4.9 s after the renewal.
  // The next 100 ms complete the renewed 5 s.
  advance(4900ms);
  EXPECT_TRUE(controller->providerPreparation().preparedSpeechStreamConnection());
  advance(100ms);
  EXPECT_FALSE(controller->providerPreparation().preparedSpeechStreamConnection());
  EXPECT_EQ(connection->cancels, 1);
  // An expiry moves the generation from 1 to 2, as a cancel does, so anything still referring to
  // preparation 1 is recognised as old.
  EXPECT_EQ(controller->providerPreparation().speechStreamGeneration(), 2u);
  EXPECT_EQ(lines("[SpeechStream] preparation=1 phase=prewarm_lease_expired"),
            std::vector<std::string>{"[SpeechStream] preparation=1 phase=prewarm_lease_expired reason=Dictation "
                                     "connection idle timeout"});

  // An expiry that falls while a dictation runs does nothing and is not re-armed.
  controller->providerPreparation().prepareForLikelyStart();
  answerSpeech(1);
  controller->setState(State::recording);
  // Twice the lease, so the timer has certainly fired. Closing the connection at that point would
  // pull it from under a dictation that may be about to use it.
  advance(10s);
  EXPECT_TRUE(controller->providerPreparation().preparedSpeechStreamConnection());
}

// Both lanes are finished, so one release covers two preparations. The first release is undone by
// a return at 2400 ms, and the second runs through its whole 2500 ms.
TEST_F(ProviderPreparationTest, TheReleaseGraceKeepsPreparationsForAReturnAndThenCancelsThem) {
  auto controller = make(Provider::speechStreamTranscribe, true);
  controller->providerPreparation().prepareForLikelyStart();
  auto connection = answerSpeech(0);
  answerApple(0);
  controller->providerPreparation().releasePreparation("prepared target dismissed");
  advance(2400ms);
  controller->providerPreparation().prepareForLikelyStart();
  // The return is served by the connection already held, so the factory is not asked a second
  // time.
  EXPECT_EQ(speech.size(), 1u);
  // The return also withdraws the pending release. If it stayed, its timer would end the
  // preparation 100 ms later although the target was back.
  EXPECT_FALSE(controller->providerPreparation().hasPendingRelease());
  EXPECT_EQ(lines("[SpeechStream] preparation=1 phase=retained_reused"),
            std::vector<std::string>{"[SpeechStream] preparation=1 phase=retained_reused microphoneStarted=false "
                                     "audioChunks=0"});
  // The speech lane went first and took the pending release with it.
  EXPECT_TRUE(lines("[AppleSpeechPrewarm] preparation=1 phase=retained_reused").empty());

  controller->providerPreparation().releasePreparation("prepared target dismissed");
  // Measured from the second release. The return at 2400 ms also renewed the 5 s lease, so the
  // grace is the first limit to be reached here.
  advance(2499ms);
  EXPECT_EQ(connection->cancels, 0);
  advance(1ms);
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_EQ(controller->preparationState(), PrepState::idle);
  // Two identical lines, one for each release; the reuse in between adds none under this prefix.
  EXPECT_EQ(lines("[HybridProviderPrewarm]"),
            (std::vector<std::string>{
                "[HybridProviderPrewarm] applePreparation=1 phase=retained_after_dismissal reason=prepared target "
                "dismissed graceMilliseconds=2500",
                "[HybridProviderPrewarm] applePreparation=1 phase=retained_after_dismissal reason=prepared target "
                "dismissed graceMilliseconds=2500"}));
  // The one cancel writes two lines with the same reason. The lifetime in the second counts from
  // ready: 2400 ms before the return and 2500 ms of grace give 4900.
  EXPECT_EQ(lines("[SpeechStream] preparation=1 phase=prewarm_cancelled reason=retention"),
            (std::vector<std::string>{"[SpeechStream] preparation=1 phase=prewarm_cancelled reason=retention grace "
                                      "expired after prepared target dismissed authenticated=false "
                                      "microphoneStarted=false audioChunks=0",
                                      "[SpeechStream] preparation=1 phase=prewarm_cancelled reason=retention grace "
                                      "expired after prepared target dismissed ready=true "
                                      "lifetimeMilliseconds=4900"}));

  // A release with nothing retained logs nothing.
  controller->providerPreparation().releasePreparation("prepared target dismissed");
  // Still the two lines from before: with both lanes empty there is nothing to retain.
  EXPECT_EQ(lines("[HybridProviderPrewarm]").size(), 2u);
}

// An analyzer normally expires 8 s after it is ready. An expected gesture sets a deadline 5 s
// after the tap, and the later of the two decides.
TEST_F(ProviderPreparationTest, AGestureDeadlinePostponesTheAnalyzerExpiry) {
  auto controller = make(Provider::appleSpeechAnalyzer);
  controller->providerPreparation().prepareForLikelyStart();  // a hovered field
  answerApple(0);
  // Puts the tap at 5 s, which makes its deadline 10 s. That is later than the plain expiry at 8
  // s, so the two can be told apart.
  advance(5s);
  // A first tap: the finished analyzer belongs to the hover, but the
  // gesture's deadline (10 s) now keeps it.
  EXPECT_EQ(controller->providerPreparation().prepareForAnticipatedGesture(), std::nullopt);
  advance(3s);  // 8 s after ready: postponed
  EXPECT_TRUE(controller->providerPreparation().preparedAppleSpeechAnalyzer());
  // 5 s, 3 s and 1.999 s add up to one millisecond before the deadline.
  advance(1999ms);
  EXPECT_TRUE(controller->providerPreparation().preparedAppleSpeechAnalyzer());
  // A postponed expiry stays silent; the line appears once, when the analyzer really goes.
  EXPECT_TRUE(lines("[AppleSpeechPrewarm] preparation=1 phase=lease_expired").empty());
  advance(1ms);  // the deadline
  EXPECT_FALSE(controller->providerPreparation().preparedAppleSpeechAnalyzer());
  EXPECT_EQ(lines("[AppleSpeechPrewarm] preparation=1 phase=lease_expired"),
            std::vector<std::string>{"[AppleSpeechPrewarm] preparation=1 phase=lease_expired "
                                     "reason=Apple_analyzer_idle_timeout scope=apple_only dictationReady=false "
                                     "dictationPending=false microphonePrepared=false releasePending=false"});
  // Unlike the speech-stream lane, whose expiry moves its generation on.
  EXPECT_EQ(controller->providerPreparation().appleSpeechGeneration(), 1u) << "an analyzer expiry keeps the generation";
  EXPECT_EQ(controller->preparationState(), PrepState::idle);
}

// The grace is the longer of 2500 ms and what is left of the gesture's 5 s. A gesture 1 s before
// the release leaves 4 s, so 4000 is used; one 3 s before leaves 2 s, so the usual 2500 wins.
TEST_F(ProviderPreparationTest, TheReleaseGraceIsMeasuredAgainstTheGestureDeadline) {
  struct Case {
    const char* name;
    // How long before the release the gesture came. A negative value serves as a marker and is not
    // passed to advance.
    platform::Duration gestureBeforeRelease;  // none when negative
    int64_t grace;
  };
  const std::vector<Case> cases = {
      {"deadline 4 s away", 1s, 4000},
      {"deadline 2 s away: the grace is longer", 3s, 2500},
      {"deadline passed", 6s, 2500},
      {"no gesture", -1s, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = mark();
    apple.clear();
    auto controller = make(Provider::appleSpeechAnalyzer);
    controller->providerPreparation().prepareForLikelyStart();
    // Without a gesture there is no deadline, and the time step is skipped along with it.
    if (c.gestureBeforeRelease >= 0s) {
      EXPECT_EQ(controller->providerPreparation().prepareForAnticipatedGesture(), std::nullopt)
          << "the hover's request stays unowned";
      advance(c.gestureBeforeRelease);
    }
    // Answered after the time step, so that the analyzer's own 8 s lease starts at the release.
    // Answered before it, the 6 s case would reach 8 s before its 2.5 s grace had passed.
    answerApple(0);
    controller->providerPreparation().releasePreparation("prepared target dismissed");
    EXPECT_EQ(linesSince(from, "[HybridProviderPrewarm]"),
              std::vector<std::string>{"[HybridProviderPrewarm] applePreparation=1 phase=retained_after_dismissal "
                                       "reason=prepared target dismissed graceMilliseconds=" +
                                       std::to_string(c.grace)});
    // One millisecond short of the expected grace; the step after it lands exactly on the limit.
    advance(std::chrono::milliseconds(c.grace - 1));
    EXPECT_TRUE(controller->providerPreparation().preparedAppleSpeechAnalyzer());
    advance(1ms);
    EXPECT_FALSE(controller->providerPreparation().preparedAppleSpeechAnalyzer());
    const auto cancelled = linesSince(from, "[AppleSpeechPrewarm] preparation=1 phase=cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    // Compares the line up to ready=true and leaves the rest open.
    EXPECT_NE(cancelled[0].find("reason=retention grace expired after prepared target dismissed ready=true"),
              std::string::npos);
  }
}

// Walks one controller through a miss, a wait that ends in a hit, a failure and a miss after it.
// The expected log lists them in that order, so the steps cannot be rearranged freely.
TEST_F(ProviderPreparationTest, AnalyzerTakesHitWaitAndMiss) {
  auto controller = make(Provider::appleSpeechAnalyzer);
  // Collects the answers in order, so its size tells whether a take has been answered yet.
  std::vector<std::shared_ptr<void>> taken;
  auto take = [&] {
    controller->providerPreparation().takePreparedAppleSpeechAnalyzer(
        [&](std::shared_ptr<void> value) { taken.push_back(value); });
    drain();
  };
  take();  // nothing prepared
  controller->providerPreparation().prepareForLikelyStart();
  take();  // waits
  // Still just the first miss: the second take waits because a request is in flight.
  EXPECT_EQ(taken.size(), 1u);
  // Passes while the request is open, so it appears as durationMilliseconds=300. The age at the
  // take is 0, because the waiting take gets the result at once.
  advance(300ms);
  answerApple(0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], nullptr);
  ASSERT_NE(taken[1], nullptr);
  // answerApple stores the generation in the object, so 1 shows that this is the answer to the
  // first request.
  EXPECT_EQ(*std::static_pointer_cast<int>(taken[1]), 1);
  controller->providerPreparation().prepareForLikelyStart();
  // Answered by hand with a plain standard exception, which the log reports as domain rz.error
  // with code 0.
  apple.at(1).completion(nullptr, std::make_exception_ptr(std::runtime_error("model assets")));
  drain();
  take();
  EXPECT_EQ(taken.back(), nullptr);
  // The numbers follow the generation: 0 before any request, 1 for the first, and 3 for the second
  // because the hit moved it to 2. The failure and the final miss leave it at 3.
  EXPECT_EQ(lines("[AppleSpeechPrewarm] preparation="),
            (std::vector<std::string>{
                "[AppleSpeechPrewarm] preparation=0 phase=consumed prewarm=miss",
                "[AppleSpeechPrewarm] preparation=1 phase=requested microphoneStarted=false providerConnection=false "
                "audioUpload=false appleAssetDownload=possible",
                "[AppleSpeechPrewarm] preparation=1 phase=lease_ready durationMilliseconds=300 "
                "microphoneStarted=false providerConnection=false audioUpload=false appleAssetDownload=possible",
                "[AppleSpeechPrewarm] preparation=1 phase=consumed prewarm=hit preparationAgeMilliseconds=0",
                "[AppleSpeechPrewarm] preparation=3 phase=requested microphoneStarted=false providerConnection=false "
                "audioUpload=false appleAssetDownload=possible",
                "[AppleSpeechPrewarm] preparation=3 phase=failed domain=rz.error code=0 microphoneStarted=false",
                "[AppleSpeechPrewarm] preparation=3 phase=consumed prewarm=miss"}));

  // The analyzer provider keeps no result that arrives once recording began.
  controller->providerPreparation().prepareForLikelyStart();
  // The result belongs to the current generation 4, as the stale line below confirms, so it is the
  // recording state that makes the lane refuse it.
  controller->setState(State::recording);
  answerApple(2);
  EXPECT_FALSE(controller->providerPreparation().preparedAppleSpeechAnalyzer());
  // The refused result still ends its request, so the lane is free for the next likely start.
  EXPECT_FALSE(controller->providerPreparation().hasAppleSpeechRequest());
  EXPECT_EQ(lines("[AppleSpeechPrewarm] preparation=4 phase=stale"),
            std::vector<std::string>{"[AppleSpeechPrewarm] preparation=4 phase=stale_result_ignored currentGeneration=4"});
}

// Whatever a factory does, a request must end once, with one warning, and leave the lane free. A
// request that stayed open would silence later likely starts.
TEST_F(ProviderPreparationTest, FactoriesThatMisbehaveEndTheirRequestWithAWarning) {
  struct Case {
    const char* name;
    // Takes the completion by reference and not by value, because one case calls it twice.
    std::function<void(DictationControllerConfiguration::PreparationCompletion&)> answer;
    const char* speechLine;
  };
  // Session errors are logged with a category of their own, such as update_required or credential.
  // Other errors, a cancellation that was not requested and an empty answer fall under transport.
  const std::vector<Case> cases = {
      {"a transport error",
       [](auto& done) {
         done(nullptr, std::make_exception_ptr(platform::NativeErrorException(platform::NativeError::posix(104))));
       },
       "[SpeechStream] preparation=1 phase=prewarm_failed category=transport microphoneStarted=false"},
      {"a foreign error", [](auto& done) { done(nullptr, std::make_exception_ptr(std::logic_error("odd"))); },
       "[SpeechStream] preparation=1 phase=prewarm_failed category=transport microphoneStarted=false"},
      {"a session error",
       [](auto& done) { done(nullptr, std::make_exception_ptr(SpeechStreamSessionError::updateRequired())); },
       "[SpeechStream] preparation=1 phase=prewarm_failed category=update_required microphoneStarted=false"},
      {"neither object nor error", [](auto& done) { done(nullptr, nullptr); },
       "[SpeechStream] preparation=1 phase=prewarm_failed category=transport microphoneStarted=false"},
      {"a cancellation nobody asked for",
       [](auto& done) { done(nullptr, std::make_exception_ptr(platform::CancellationError())); },
       "[SpeechStream] preparation=1 phase=prewarm_failed category=transport microphoneStarted=false"},
      {"an answer given twice",
       [](auto& done) {
         // The first answer ends the request. The object given in the second must not revive the
         // lane, which the single warning and the idle state below confirm.
         done(nullptr, std::make_exception_ptr(SpeechStreamSessionError::invalidCredential()));
         done(std::make_shared<int>(1), nullptr);
       },
       "[SpeechStream] preparation=1 phase=prewarm_failed category=credential microphoneStarted=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = mark();
    speech.clear();
    auto controller = make(Provider::speechStreamTranscribe);
    controller->providerPreparation().prepareForLikelyStart();
    c.answer(speech.at(0).completion);
    drain();
    const auto failed = eventsSince(from, "[SpeechStream] preparation=1 phase=prewarm_failed");
    // Exactly one warning, also in the case that answers twice.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, c.speechLine);
    EXPECT_EQ(failed[0].level, DiagnosticLevel::warning);
    EXPECT_EQ(controller->preparationState(), PrepState::idle);
    EXPECT_FALSE(controller->providerPreparation().hasSpeechStreamRequest());
    controller->providerPreparation().prepareForLikelyStart();
    EXPECT_EQ(speech.size(), 2u) << "the next likely start asks again";
  }

  // Factories that throw where they are called.
  DictationController::Configuration c;
  c.transcriptionProvider = Provider::appleSpeechAnalyzer;
  c.appleSpeechPreparationFactory = [](uint64_t, DictationControllerConfiguration::PreparationCompletion) {
    // Thrown inside the call and not passed to the completion. It has to end the request in the
    // same way and must not escape from the likely start.
    throw platform::NativeErrorException(platform::NativeError::osStatus(-10868));
  };
  auto throwing = makeController(std::move(c));
  throwing->providerPreparation().prepareForLikelyStart();
  drain();
  EXPECT_EQ(throwing->preparationState(), PrepState::idle);
  // No mark is needed: the cases above ran without an available analyzer and left no lines under
  // this prefix.
  EXPECT_EQ(lines("[AppleSpeechPrewarm] preparation=1 phase=failed"),
            std::vector<std::string>{"[AppleSpeechPrewarm] preparation=1 phase=failed domain=NSOSStatusErrorDomain "
                                     "code=-10868 microphoneStarted=false"});
}

// The lane stores an opaque pointer. An object that is not a connection preparation can be kept
// and handed on, but the lane has no way to ask for its mode, its error or a cancel.
TEST_F(ProviderPreparationTest, AnObjectOfAnotherKindIsKeptAndHandedOverButNeverClosed) {
  auto controller = make(Provider::speechStreamTranscribe);
  controller->providerPreparation().prepareForLikelyStart();
  auto foreign = std::make_shared<std::string>("not a connection");
  speech.at(0).completion(foreign, nullptr);
  drain();
  EXPECT_EQ(controller->preparationState(), PrepState::ready);
  bool done = false;
  // The very same pointer comes back, without a mode check or a wrapper around it.
  EXPECT_EQ(takeSpeech(*controller, SpeechStreamMode::pushToTalk, done), foreign);
  EXPECT_EQ(SpeechStreamConnectionPreparation::fromOpaque(foreign), nullptr);
  // A stale one is let go without a cancel line.
  controller->providerPreparation().prepareForLikelyStart();
  // Moves the lane on while request 3 is open: the first request was 1, its take made it 2, and
  // this request is 3.
  controller->providerPreparation().cancelPreparation("account signed out");
  speech.at(1).completion(std::make_shared<int>(2), nullptr);
  drain();
  // There was no connection to cancel, so no cancel line appears. The result is still reported
  // once as stale.
  EXPECT_TRUE(lines("[SpeechStream] preparation=3 phase=prewarm_cancelled reason=stale").empty());
  EXPECT_EQ(lines("[SpeechStream] preparation=3 phase=stale").size(), 1u);
}

// A session's clean-up ends only the speech-stream lane, and says nothing:
// it may run while the controller is already idle, where a full cancel
// would log prewarm lines about preparations no session had.
TEST_F(ProviderPreparationTest, ASessionsCleanUpEndsOnlyTheSpeechStreamLaneSilently) {
  // Built by hand to keep the state at idle throughout, the state in which a full cancel writes
  // its log lines. Silence in this test therefore comes from the narrower call.
  DictationProviderPreparation::Host host;
  host.state = [] { return State::idle; };
  // Makes a likely start ask both lanes, so that there is an analyzer the clean-up could wrongly
  // end.
  host.appleSpeechAvailable = [] { return true; };
  host.speechStreamFactory = [this](uint64_t g, SpeechStreamMode m,
                                    DictationControllerConfiguration::PreparationCompletion done) {
    speech.push_back({g, m, std::move(done)});
  };
  host.appleSpeechFactory = [this](uint64_t g, DictationControllerConfiguration::PreparationCompletion done) {
    apple.push_back({g, SpeechStreamMode::pushToTalk, std::move(done)});
  };
  auto preparation = DictationProviderPreparation::make(std::move(host), platform::Runtime::scheduler(), platform::MainLoop::shared());
  preparation->prepareForLikelyStart();
  ASSERT_EQ(speech.size(), 1u);
  ASSERT_EQ(apple.size(), 1u);
  auto connection = answerSpeech(0);
  answerApple(0);
  ASSERT_TRUE(preparation->preparedSpeechStreamConnection());
  ASSERT_TRUE(preparation->preparedAppleSpeechAnalyzer());
  // Taken after both lanes are ready, so the lines written while preparing do not count against
  // the silence expected below.
  const std::size_t from = mark();
  // The connection is closed exactly once, and the analyzer, which a coming dictation may still
  // use, stays in its lane.
  preparation->cancelSpeechStreamPreparation("dictation cleanup");
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_FALSE(preparation->preparedSpeechStreamConnection());
  EXPECT_TRUE(preparation->preparedAppleSpeechAnalyzer()) << "not the session's to end";
  EXPECT_TRUE(linesSince(from, "[AppleSpeechPrewarm]").empty());
  EXPECT_TRUE(linesSince(from, "[DictationPrewarm]").empty());
}

// The same cancel is made with nothing held, with one finished and one open lane, and during a
// recording. The lanes end up empty in all three; the log and the summary depend on the state.
TEST_F(ProviderPreparationTest, CancellingEmptiesEveryLaneAndLogsOnlyWhileIdle) {
  auto controller = make(Provider::speechStreamTranscribe, true);
  // Nothing held (the generations still move on)
  controller->providerPreparation().cancelPreparation("active Space changed");
  EXPECT_TRUE(lines("[AppleSpeechPrewarm]").empty());

  // Becomes preparation 2, because the cancel of the empty lanes already used number 1.
  controller->providerPreparation().prepareForLikelyStart();
  auto connection = answerSpeech(0);
  // Shows up as the lifetime of the connection in the line expected below.
  advance(1200ms);
  controller->providerPreparation().cancelPreparation("positive target was not frontmost");
  EXPECT_EQ(connection->cancels, 1);
  // The analyzer was asked but had not answered, so it is logged as not ready and has no lifetime,
  // whereas the finished connection reports 1200 ms.
  EXPECT_EQ(lines("[AppleSpeechPrewarm] preparation=2 phase=cancelled"),
            std::vector<std::string>{"[AppleSpeechPrewarm] preparation=2 phase=cancelled reason=positive target was "
                                     "not frontmost ready=false lifetimeMilliseconds=none"});
  // The prefix runs on to the word ready to pick the line with the lifetime. The same cancel can
  // also write a line that continues with authenticated.
  EXPECT_EQ(lines("[SpeechStream] preparation=2 phase=prewarm_cancelled reason=positive target was not frontmost "
                  "ready"),
            std::vector<std::string>{"[SpeechStream] preparation=2 phase=prewarm_cancelled reason=positive target "
                                     "was not frontmost ready=true lifetimeMilliseconds=1200"});
  // The analyzer's late result is stale.
  answerApple(0);
  EXPECT_FALSE(controller->providerPreparation().preparedAppleSpeechAnalyzer());

  // While recording: lanes cleared, nothing logged, the summary untouched.
  controller->providerPreparation().prepareForLikelyStart();
  // Index 1 is the request made just above, in generation 4: the previous one was 2 and its cancel
  // made it 3.
  answerSpeech(1);
  controller->setState(State::recording);
  controller->providerPreparation().prepareForLikelyStart();  // changes nothing
  EXPECT_EQ(speech.size(), 2u);
  const std::size_t from = mark();
  controller->providerPreparation().cancelPreparation("account sign-in started");
  EXPECT_TRUE(linesSince(from, "[AppleSpeechPrewarm]").empty());
  EXPECT_TRUE(linesSince(from, "[DictationPrewarm]").empty());
  // Checks for the line with ready and the lifetime, which is left out during a dictation. It does
  // not exclude a cancel line written in the other form.
  EXPECT_TRUE(linesSince(from, "[SpeechStream] preparation=4 phase=prewarm_cancelled reason=account sign-in started ready").empty());
  // A running dictation does not need the summary, so the cancel leaves it at ready although both
  // lanes are now empty.
  EXPECT_EQ(controller->preparationState(), PrepState::ready) << "left as the accepted speech stream set it";
  EXPECT_FALSE(controller->providerPreparation().preparedSpeechStreamConnection());
  EXPECT_FALSE(controller->providerPreparation().hasAppleSpeechRequest());
}

// A cursor that merely suggests a dictation asks for the analyzer and marks that request as its
// own. Adopting removes the mark once the target is verified, and the preparation then belongs to
// the normal lane.
TEST_F(ProviderPreparationTest, TheCursorIntentRequestsTheAnalyzerAndAVerifiedTargetAdoptsIt) {
  struct Case {
    Provider provider;
    bool available;
    // Whether a request is expected. It follows availability even when the configured provider is
    // the analyzer itself, as the third case shows.
    bool requested;
    const char* line;
  };
  const std::vector<Case> cases = {
      {Provider::appleSpeechAnalyzer, true, true,
       "[AppleSpeechCursorPrewarm] action=requested provider=appleSpeechAnalyzer microphoneStarted=false "
       "providerConnectionStarted=false audioUpload=false appleAssetDownload=possible"},
      {Provider::speechStreamTranscribe, true, true,
       "[AppleSpeechCursorPrewarm] action=requested provider=speechStreamTranscribe microphoneStarted=false "
       "providerConnectionStarted=false audioUpload=false appleAssetDownload=possible"},
      {Provider::appleSpeechAnalyzer, false, false,
       "[AppleSpeechCursorPrewarm] action=skipped provider=appleSpeechAnalyzer available=false "
       "microphoneStarted=false providerConnectionStarted=false audioUpload=false appleAssetDownload=not_started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t from = mark();
    apple.clear();
    speech.clear();
    auto controller = make(c.provider, c.available);
    controller->providerPreparation().prepareAppleSpeechAnalyzerForCursorIntent();
    EXPECT_EQ(apple.size(), c.requested ? 1u : 0u);
    EXPECT_TRUE(speech.empty()) << "a cursor intent prepares the analyzer only";
    EXPECT_EQ(controller->providerPreparation().hasAppleSpeechCursorIntentPreparation(), c.requested);
    // Answered before the adoption, so the adopted line reports ready=true and pending=false.
    if (c.requested) answerApple(0);
    controller->providerPreparation().adoptAppleSpeechCursorIntentPreparationForVerifiedTarget();
    // The repeat finds no mark left and must not log a second adoption, which the size check below
    // confirms.
    controller->providerPreparation().adoptAppleSpeechCursorIntentPreparationForVerifiedTarget();
    auto adopted = linesSince(from, "[AppleSpeechCursorPrewarm] action=adopted");
    EXPECT_EQ(adopted.size(), c.requested ? 1u : 0u);
    if (c.requested) {
      EXPECT_EQ(adopted[0], "[AppleSpeechCursorPrewarm] action=adopted_by_verified_target ready=true pending=false "
                            "microphoneStarted=false providerConnectionStarted=false audioUpload=false "
                            "appleAssetDownload=possible");
    }
    // The request or skip line has to be the first one; in the skipped case no adoption line
    // follows it.
    EXPECT_EQ(linesSince(from, "[AppleSpeechCursorPrewarm]").front(), c.line);
    EXPECT_FALSE(controller->providerPreparation().hasAppleSpeechCursorIntentPreparation());
    EXPECT_EQ(controller->providerPreparation().preparedAppleSpeechAnalyzer().has_value(), c.requested)
        << "adopting leaves the preparation in place";
  }
}

// The alternate lane first needs a credential and then an endpoint, and here it fails at one or
// the other. Either way the summary must return to idle and the request must be cleared.
TEST_F(ProviderPreparationTest, TheAlternateLaneEndsAtTheMissingCredentialOrTheMissingEndpoint) {
  // The account service as this build has it.
  auto controller = make(Provider::alternateSpeech);
  controller->providerPreparation().prepareForLikelyStart();
  // Connecting holds until the credential answer is handled on the loop, so the failure shows up
  // only after the drain.
  EXPECT_EQ(controller->preparationState(), PrepState::connecting);
  controller->providerPreparation().prepareForLikelyStart();  // one request at a time
  drain();
  EXPECT_EQ(controller->preparationState(), PrepState::idle);
  EXPECT_FALSE(controller->providerPreparation().hasAlternateRequest());
  // One token line for two likely starts: the second found the first request still open.
  EXPECT_EQ(lines("[BetaService]"), std::vector<std::string>{"[BetaService] token=not_required route=first_party"});
  const auto skipped = diagnostics.events("[DictationPrewarm]");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].message,
            "[DictationPrewarm] skipped beta credential unavailable error=BetaServiceError.unconfigured");
  EXPECT_EQ(skipped[0].level, DiagnosticLevel::warning);

  // With a token, building the request finds no endpoint.
  scriptedToken = true;
  auto withToken = make(Provider::alternateSpeech);
  withToken->providerPreparation().prepareForLikelyStart();
  // Delivers a usable token, so the lane gets past the credential and fails at the next step,
  // where the request is built.
  tokens.at(0)(std::string("token"), nullptr);
  drain();
  EXPECT_EQ(withToken->preparationState(), PrepState::idle);
  // A token that arrives after a cancel is stale.
  withToken->providerPreparation().prepareForLikelyStart();
  withToken->providerPreparation().cancelPreparation("account sign-in started");
  // The second request is generation 2, since the failure before it did not move the number. The
  // cancel made it 3, so this token comes too late.
  tokens.at(1)(std::string("token"), nullptr);
  drain();
  // The first line was left by the first controller. The log was not cut with a mark, so the list
  // covers both halves of the test.
  EXPECT_EQ(lines("[DictationPrewarm]"),
            (std::vector<std::string>{
                "[DictationPrewarm] skipped beta credential unavailable error=BetaServiceError.unconfigured",
                "[DictationPrewarm] request creation failed error=" +
                    std::string(SpeechStreamSessionError::notConfigured().what()),
                "[DictationPrewarm] cancelled before connection reason=account sign-in started",
                "[DictationPrewarm] stale credential result ignored generation=2 currentGeneration=3"}));
}

// Overlapping anticipations: what each owns, and what giving one up releases.
TEST_F(ProviderPreparationTest, AnticipationsReleaseOnlyWhatTheyAloneOwn) {
  struct Step {
    // begin announces a gesture, cancel and preserve end an anticipation by its number, and hover
    // is a likely start that no gesture owns. The remaining kinds answer a request or set the
    // state.
    enum Kind { begin, cancel, preserve, hover, answer, record, idle } kind;
    uint64_t number = 0;  // begin: the expected number (0: none); cancel/preserve: which
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Either an open request or a finished connection counts as alive.
    bool speechAlive;  // the speech-stream lane still holds its request or preparation
    // Empty when nobody owns the lane's work, either because it ended or because it was preserved
    // and is no longer tied to an anticipation.
    std::optional<uint64_t> ownerOfSpeech;  // the anticipation left owning it
  };
  using S = Step;
  // The rule behind the cases: work ends when its last owner cancels. With owners 1 and 2,
  // cancelling 1 leaves 2 as the owner, and cancelling both ends it. Once one owner preserves the
  // work, a cancel by the other no longer ends it, and work begun by a hover has no owner to
  // cancel it.
  const std::vector<Case> cases = {
      {"own, then cancel", {{S::begin, 1}, {S::cancel, 1}}, false, std::nullopt},
      {"own, then preserve", {{S::begin, 1}, {S::preserve, 1}}, true, std::nullopt},
      {"co-own, cancel one", {{S::begin, 1}, {S::begin, 2}, {S::cancel, 1}}, true, 2},
      {"co-own, cancel both", {{S::begin, 1}, {S::begin, 2}, {S::cancel, 2}, {S::cancel, 1}}, false, std::nullopt},
      {"co-own, preserve one, cancel the other",
       {{S::begin, 1}, {S::begin, 2}, {S::preserve, 1}, {S::cancel, 2}}, true, std::nullopt},
      {"a finished hover is left alone", {{S::hover}, {S::answer}, {S::begin, 0}}, true, std::nullopt},
      {"a hover still in flight is left alone", {{S::hover}, {S::begin, 0}}, true, std::nullopt},
      {"cancel while recording", {{S::begin, 1}, {S::record}, {S::cancel, 1}}, true, std::nullopt},
      {"unknown and repeated numbers",
       {{S::begin, 1}, {S::cancel, 7}, {S::preserve, 0}, {S::preserve, 1}, {S::cancel, 1}, {S::preserve, 1}},
       true, std::nullopt},
      {"the number after a cancel is new", {{S::begin, 1}, {S::cancel, 1}, {S::begin, 2}}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = mark();
    speech.clear();
    auto controller = make(Provider::speechStreamTranscribe);
    std::vector<std::shared_ptr<HeldConnection>> connections;
    std::vector<std::string> expectedLines;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case S::begin: {
          auto number = controller->providerPreparation().prepareForAnticipatedGesture();
          // Zero in the table stands for no number, which is what a gesture gets when it finds the
          // work of a hover.
          EXPECT_EQ(number, step.number ? std::optional<uint64_t>(step.number) : std::nullopt);
          break;
        }
        case S::cancel: {
          // Looked up before the cancel, which removes the entry. Afterwards an unknown number and
          // one just cancelled would look the same.
          const bool known = controller->providerPreparation().gesturePreparations().count(step.number) > 0;
          controller->providerPreparation().cancelAnticipatedSpeechPreparation(step.number, "expired");
          // A line is expected only for a number that was known and while the state is idle.
          // Cancelling 7, cancelling 1 after it was preserved, or cancelling during a recording is
          // silent.
          if (known && controller->state() == State::idle)
            expectedLines.push_back("[SpeechAnticipation] phase=cancelled preparation=" +
                                    std::to_string(step.number) + " reason=expired cloudPending=" +
                                    (controller->providerPreparation().hasSpeechStreamRequest() ? "true" : "false") +
                                    " applePending=false");
          break;
        }
        case S::preserve: controller->providerPreparation().preserveAnticipatedSpeechPreparation(step.number); break;
        case S::hover: controller->providerPreparation().prepareForLikelyStart(); break;
        // Answers the newest request and keeps the connection for the cancel count at the end.
        case S::answer: connections.push_back(answerSpeech(speech.size() - 1)); break;
        case S::record: controller->setState(State::recording); break;
        case S::idle: controller->setState(State::idle); break;
      }
    }
    const auto& lanes = controller->providerPreparation();
    // Checked on the lane itself, since the summary can differ from what the lanes hold.
    EXPECT_EQ(lanes.hasSpeechStreamRequest() || lanes.preparedSpeechStreamConnection().has_value(), c.speechAlive);
    std::optional<uint64_t> owner;
    // An anticipation owns the work only if the generation it noted is the lane's current one. The
    // cases leave at most one such owner, so the order of the loop does not matter.
    for (const auto& [number, resources] : lanes.gesturePreparations()) {
      if (resources.speech == lanes.speechStreamGeneration()) owner = number;
    }
    EXPECT_EQ(owner, c.ownerOfSpeech);
    EXPECT_EQ(linesSince(from, "[SpeechAnticipation]"), expectedLines);
    // Guards a finished hover: the gesture that came after it must not have closed its connection.
    for (auto& connection : connections) EXPECT_EQ(connection->cancels, c.speechAlive ? 0 : 1);
    // A request released while in flight answers late and is cancelled as stale.
    if (!c.speechAlive && !speech.empty()) {
      auto late = answerSpeech(0);
      EXPECT_EQ(late->cancels, 1);
    }
  }
}

// The gesture owns work in both lanes, one finished and one still open, and giving it up has to
// end both.
TEST_F(ProviderPreparationTest, ACancelledAnticipationReleasesAFinishedPreparationWithItsReason) {
  auto controller = make(Provider::speechStreamTranscribe, true);
  auto number = controller->providerPreparation().prepareForAnticipatedGesture();
  ASSERT_TRUE(number);
  // The entry records the generations of the speech-stream and analyzer requests, both 1. Those
  // numbers let a later cancel tell its own work from newer work in the same lane.
  EXPECT_EQ(controller->providerPreparation().gesturePreparations().at(*number),
            (DictationGesturePreparationResources{1, 1, std::nullopt}));
  // Finishes one lane and leaves the other in flight, so the cancel meets both situations at once.
  auto connection = answerSpeech(0);
  controller->providerPreparation().cancelAnticipatedSpeechPreparation(*number, "replaced");
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_EQ(controller->preparationState(), PrepState::idle);
  EXPECT_FALSE(controller->providerPreparation().hasAppleSpeechRequest()) << "the analyzer request went too";
  // The reason passed to the cancel appears unchanged, without the wording about a retention grace
  // that a dismissal adds.
  EXPECT_EQ(lines("[SpeechStream] preparation=1 phase=prewarm_cancelled"),
            std::vector<std::string>{"[SpeechStream] preparation=1 phase=prewarm_cancelled reason=replaced "
                                     "authenticated=false microphoneStarted=false audioChunks=0"});
  // A cancel of every preparation forgets every anticipation and the deadline.
  auto again = controller->providerPreparation().prepareForAnticipatedGesture();
  ASSERT_TRUE(again);
  // A value above zero means that a deadline is set; zero, expected after the cancel, means that
  // there is none.
  EXPECT_GT(controller->providerPreparation().gesturePreparationIdleDeadline(), 0);
  controller->providerPreparation().cancelPreparation("active application changed");
  EXPECT_TRUE(controller->providerPreparation().gesturePreparations().empty());
  // A deadline that survived the cancel would lengthen the lease or the grace of preparations made
  // later for something else.
  EXPECT_EQ(controller->providerPreparation().gesturePreparationIdleDeadline(), 0);
  // Numbering goes on after a full cancel and does not restart, so a late cancel with an old
  // number cannot hit a newer anticipation.
  EXPECT_EQ(controller->providerPreparation().prepareForAnticipatedGesture(), std::optional<uint64_t>(*again + 1));
}

}  // namespace
}  // namespace rz
