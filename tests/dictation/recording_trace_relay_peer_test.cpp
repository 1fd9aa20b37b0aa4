// A reviewed speech-stream dictation (the product's server-owned kind) whose
// connections the product composition prepares on a relay with a route of
// its own per recording, against a loopback ticket route: what the service
// sees name the dictation's feedback trace as the recording. Sockets run in
// real time; timers on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationController.h"
#include "reporting/DictationFeedback.h"
#include "support/engine_capture_starter.h"
#include "support/https_test_server.h"
#include "support/loopback_controller_fixture.h"
#include "support/silent_reviewer.h"
#include "transport/DictationRelay.h"

namespace rz {
namespace {

using test::HTTPSTestReply;
using test::HTTPSTestRequest;
using test::HTTPSTestServer;

const std::string kSessionToken = "kv_session_" + std::string(32, 'a');
const std::string kStreamTicket = "kv_stream_" + std::string(64, 'b');

using RecordingTraceRelayPeerTest = test::LoopbackControllerFixture;

TEST_F(RecordingTraceRelayPeerTest, TheTicketAndSocketRequestsNameTheDictationsFeedbackTrace) {
  // The ticket is issued and the socket's upgrade refused: the attempt
  // fails once both requests are in.
  HTTPSTestServer service(authority, [](const HTTPSTestRequest& request, std::size_t) {
    if (request.target.ends_with("/ticket"))
      return HTTPSTestReply::with(201, R"({"ticket":")" + kStreamTicket + R"(","expires_in":30})");
    return HTTPSTestReply::with(404);
  });
  auto relay = std::make_shared<DictationRelay>(
      service.origin(), [] { return std::optional<std::string>(kSessionToken); }, [] {}, "v1/dictation",
      "kv_stream_", "DictationRelay", std::string("123"));
  DictationController::Configuration c;
  c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  c.dictationReviewer = std::make_shared<test::SilentReviewer>();
  // The refused socket's preparation is still under way when the requests
  // are in; the test waits for its end, since nothing of this world may be
  // touched by it once the test is over.
  auto prepared = std::make_shared<bool>(false);
  c.speechStreamPreparationFactory = [this, relay, prepared](
                                         uint64_t recording, SpeechStreamMode mode,
                                         DictationControllerConfiguration::PreparationCompletion done) {
    DictationProductComposition::prepare(
        relay, recording, mode,
        [prepared, done = std::move(done)](std::shared_ptr<void> connection, std::exception_ptr error) {
          *prepared = true;
          if (done) done(std::move(connection), error);
        },
        world.scheduler(), world.mainThread());
  };
  auto controller = makeController(std::move(c));
  test::ControllerEngine engine(controller);

  controller->start(DictationAttempt::startedWithoutGesture());
  ASSERT_TRUE(settle([&] { return service.requestCount() >= 2; }));
  const auto trace = controller->feedbackTrace();
  ASSERT_NE(trace, nullptr);
  const auto recording = DictationRelay::canonicalUUID(trace->id());
  ASSERT_TRUE(recording);
  const auto requests = service.requests();
  EXPECT_EQ(requests[0].target, "/v1/dictation/ticket");
  EXPECT_EQ(requests[0].header("x-rirerezudu-dictation-id"), recording);
  EXPECT_EQ(requests[1].target, "/v1/dictation/realtime");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + kStreamTicket);
  EXPECT_EQ(requests[1].header("x-rirerezudu-dictation-id"), recording);
  EXPECT_TRUE(settle([&] { return *prepared; }));
  controller->discard("test");
}

}  // namespace
}  // namespace rz
