// The owner's audio-preparation gate of a recording start, against a
// session of the test's own: which answers let capture begin, which are
// refused with a line, and that an owner who could not prepare ends the
// session while a stale or repeated answer does not.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationAudioPreparationGate.h"
#include "foundation/captured_diagnostics.h"

namespace rz {
namespace {

// Drives the gate through a scripted host that holds the owner's answer until the test releases
// it, so a test can change the session, cancel the start or stop accepting capture between the
// question and the answer. The gate reads the session number, the capture flag and the
// cancellation probe from the host and asks through askOwner. Its verdict comes back through the
// callback given to prepare, and a failed preparation also through fail. Answers that no longer
// count show up as diagnostic lines, which the tests compare whole.
class FakeGateHost final : public DictationAudioPreparationGate::Host {
 public:
  uint64_t currentSessionID() const override { return session; }
  bool acceptsCapture() const override { return accepts; }
  std::function<bool()> startupCancellation() const override {
    // The probe copies the shared pointer, so it sees a cancellation made after it was handed out
    // and does not depend on the host staying alive.
    return [cancelled = cancelled] { return *cancelled; };
  }
  void askOwner(std::function<void(bool)> answer) override {
    ++asked;
    if (ownerPresent) {
      pending = std::move(answer);
    } else {
      // Without an owner the answer comes before askOwner returns, so the gate must cope with
      // being answered inside its own prepare call.
      answer(true);
    }
  }
  void fail(const std::string& message) override { failures.push_back(message); }

  uint64_t session = 3;
  bool accepts = true;
  std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  bool ownerPresent = true;
  int asked = 0;
  std::function<void(bool)> pending;
  std::vector<std::string> failures;
};

class AudioPreparationGateTest : public ::testing::Test {
 protected:
  // Asks the gate for `sessionID`; the answers it gave land in `answers`.
  void prepare(uint64_t sessionID) {
    gate->prepare(sessionID, [this](bool mayBegin) { answers.push_back(mayBegin); });
  }
  std::vector<std::string> ignoredLines() {
    std::vector<std::string> lines;
    for (const auto& event : diagnostics.events())
      if (event.message.starts_with("[AudioPreparation] phase=cue_result_ignored")) lines.push_back(event.message);
    return lines;
  }

  test::CapturedDiagnostics diagnostics;
  FakeGateHost host;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  // Declared after host and owner because member initialisers run in declaration order and the
  // gate is built from both.
  std::unique_ptr<DictationAudioPreparationGate> gate = std::make_unique<DictationAudioPreparationGate>(host, owner);
  std::vector<bool> answers;
};

TEST_F(AudioPreparationGateTest, AStartNoLongerCurrentIsRefusedWithoutAskingTheOwner) {
  prepare(2);
  *host.cancelled = true;
  // The two refusals have different causes: 2 is not the host's session 3, while 3 matches but the
  // start is cancelled by now.
  prepare(3);
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(host.asked, 0);
  EXPECT_TRUE(ignoredLines().empty());
  EXPECT_TRUE(host.failures.empty());
}

TEST_F(AudioPreparationGateTest, OnlyTheOwnersFirstTimelyAnswerCounts) {
  struct Case {
    const char* name;
    std::function<void(FakeGateHost&)> meanwhile;  // between the question and the answer
    bool prepared;
    // Dereferenced without a check when the results are compared, so each row has to set it.
    std::optional<bool> answer;
    std::vector<std::string> failures;
    std::vector<std::string> ignored;
  };
  const std::vector<Case> cases{
      {"prepared", {}, true, true, {}, {}},
      {"could not prepare", {}, false, false, {DictationAudioPreparationGate::kPreparationFailedText}, {}},
      {"a newer session", [](FakeGateHost& h) { h.session = 4; }, true, false, {},
       {"[AudioPreparation] phase=cue_result_ignored requestedSession=3 currentSession=4 cancelled=false"}},
      {"start-up cancelled", [](FakeGateHost& h) { *h.cancelled = true; }, true, false, {},
       {"[AudioPreparation] phase=cue_result_ignored requestedSession=3 currentSession=3 cancelled=true"}},
      // A failure that comes late does not end the session a second time.
      {"session no longer starting", [](FakeGateHost& h) { h.accepts = false; }, false, false, {},
       {"[AudioPreparation] phase=cue_result_ignored requestedSession=3 currentSession=3 cancelled=false"}},
  };
  for (const auto& c : cases) {
    FakeGateHost local;
    test::CapturedDiagnostics captured;
    DictationAudioPreparationGate caseGate(local, owner);
    std::vector<bool> heard;
    caseGate.prepare(3, [&](bool mayBegin) { heard.push_back(mayBegin); });
    ASSERT_TRUE(local.pending) << c.name;
    // The first two rows leave this function empty, and calling an empty std::function throws.
    if (c.meanwhile) c.meanwhile(local);
    local.pending(c.prepared);
    // The second answer is the opposite of the first, so letting it through would add an entry to
    // heard and, in the "prepared" row, a failure as well.
    local.pending(!c.prepared);  // a second answer is dropped
    EXPECT_EQ(heard, std::vector<bool>{*c.answer}) << c.name;
    EXPECT_EQ(local.failures, c.failures) << c.name;
    std::vector<std::string> ignored;
    for (const auto& event : captured.events())
      if (event.message.starts_with("[AudioPreparation]")) ignored.push_back(event.message);
    EXPECT_EQ(ignored, c.ignored) << c.name;
  }
}

TEST_F(AudioPreparationGateTest, WithoutAnOwnerCaptureMayBeginAtOnce) {
  host.ownerPresent = false;
  prepare(3);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(AudioPreparationGateTest, AnAnswerAfterTheGatesOwnerIsGoneReachesNobody) {
  prepare(3);
  // A copy of the callback outlives the gate and the owner token. It is then called with both
  // values, because true would show up in answers and false in host.failures.
  auto answer = host.pending;
  gate.reset();
  owner.reset();
  answer(true);
  answer(false);
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(host.failures.empty());
}

}  // namespace
}  // namespace rz
