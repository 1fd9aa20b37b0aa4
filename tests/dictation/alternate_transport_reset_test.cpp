// The alternate provider's transport reset, as a batch attempt of the saved
// recording's recovery makes it: a lane over a fake host whose recording in
// automatic turns heard part of a turn and was stopped. On the main loop and
// virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
#include "fake_alternate_connection.h"
#include "fake_alternate_lane_host.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "providers/AlternateSpeechEvent.h"

namespace rz {
namespace {

using AlternateTransportResetTest = test::AlternateLaneFixture;

// Whatever the provider had heard of the reset session (its transcript, an
// open turn) is forgotten, and no finish marker is left, so none of it
// reaches the re-transcription's completion; the stream and its connection
// go.
TEST_F(AlternateTransportResetTest, ForgetsWhatTheProviderHeardAndEndsTheStream) {
  AlternateSpeechStreamingConfiguration automatic;
  automatic.mode = AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  auto lane = makeLane(automatic);
  DictationPreparedConnection prepared;
  prepared.id = "p1";
  prepared.connection = connection;
  prepared.source = "prewarmed_connection";
  prepared.streamingConfiguration = automatic;
  lane->session().setPreparedConnection(prepared);
  lane->start(host.session);
  drain();
  ASSERT_EQ(host.gates.size(), 1u);
  host.gates.front()(true);
  drain();
  ASSERT_NE(lane->streamer(), nullptr);
  const uint64_t generation = lane->session().transportGeneration();
  for (const char* event : {R"({"type":"connected","request_id":"request-1"})", R"({"type":"turn.start"})",
                            R"({"type":"turn.update","transcript":"book a table"})"})
    lane->consumeEvent(host.session, generation, AlternateSpeechSTTEvent::decode(event));
  const auto& events = lane->events();
  const auto& finish = lane->finish();
  ASSERT_EQ(events.accumulator().transcript(), "book a table");
  ASSERT_TRUE(events.automaticTurnInProgress());

  lane->resetTransport();
  EXPECT_EQ(events.accumulator().transcript(), "");
  EXPECT_EQ(events.acceptedAutomaticTurnCount(), 0);
  EXPECT_FALSE(events.automaticTurnInProgress());
  EXPECT_FALSE(events.finalAutomaticTurnSessionID());
  EXPECT_FALSE(finish.finishCommandInitiatedSessionID());
  EXPECT_FALSE(finish.finishCommandSentSessionID());
  EXPECT_FALSE(finish.pendingTerminalReceipt());
  EXPECT_EQ(lane->streamer(), nullptr);
  EXPECT_GE(connection->cancels, 1);
  EXPECT_TRUE(host.turns.empty());
}

}  // namespace
}  // namespace rz
