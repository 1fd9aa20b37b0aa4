// The parent link's update hand-off: which message the admission's notice and
// restart send to the parent app, and the coordinator's busy answer holding
// the restart back.
#include "shell/UpdateHandOff.h"

#include <gtest/gtest.h>

#include <vector>

#include "bridge/WebInterfaceNativeMessage.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "services/AppUpdateAdmission.h"

namespace rz {
namespace {

using Kind = WebInterfaceNativeMessage::Kind;
using platform::MainLoop;

class UpdateHandOffTest : public testing::Test {
 protected:
  void SetUp() override { MainLoop::shared().bindToCurrentThread(); }

  void connect(UpdateHandOff& handOff) {
    handOff.connect([this] { return busy_; }, [this](WebInterfaceNativeMessage m) { sent_.push_back(m.kind); });
  }

  test::CapturedDiagnostics diagnostics_;
  bool busy_ = false;
  std::vector<Kind> sent_;
};

TEST_F(UpdateHandOffTest, RequiredUpdateNoticeWaitsOutTheStartupCheck) {
  struct Case {
    const char* name;
    bool startupCheckPending;
    bool prepared;
    std::vector<Kind> sent;
  } cases[] = {
      {"required, no start-up check", false, false, {Kind::updateRequired}},
      // The start-up check already knows the update is required.
      {"required during the start-up check", true, false, {Kind::updateRequired}},
      {"required and prepared", false, true, {Kind::updateRequired, Kind::updateRestartRequested}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    auto admission = AppUpdateAdmission::make(c.startupCheckPending);
    UpdateHandOff handOff(*admission);
    connect(handOff);
    if (c.prepared) admission->prepared = true;
    admission->updateRequired();
    MainLoop::shared().runUntilIdle();
    EXPECT_EQ(sent_, c.sent);
  }
}

TEST_F(UpdateHandOffTest, NoticeShownWhileTheStartupCheckIsOutAsksForProgress) {
  // The notice is shown without `requiresUpdate` only when the admission is
  // asked directly; the page then shows the check's progress.
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    sent_.clear();
    auto admission = AppUpdateAdmission::make(pending);
    UpdateHandOff handOff(*admission);
    connect(handOff);
    admission->showRequiredUpdate();
    EXPECT_EQ(sent_, std::vector<Kind>{pending ? Kind::updateProgressRequested : Kind::updateRequired});
  }
}

TEST_F(UpdateHandOffTest, BusyWorkHoldsTheRestartUntilReevaluated) {
  auto admission = AppUpdateAdmission::make(false);
  UpdateHandOff handOff(*admission);
  connect(handOff);
  busy_ = true;
  admission->updatePrepared();
  admission->dictationCompleted();
  MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(sent_.empty());
  busy_ = false;
  handOff.reevaluate();
  MainLoop::shared().runUntilIdle();
  EXPECT_EQ(sent_, std::vector<Kind>{Kind::updateRestartRequested});
  EXPECT_TRUE(admission->restartCommitted);
}

}  // namespace
}  // namespace rz
