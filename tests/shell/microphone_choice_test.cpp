// The microphone chooser over three dictation controllers (the product's,
// the onboarding test's and spoken feedback's): what it shows, which choices
// it refuses, and a choice applied to all three engines or to none. The
// controllers are made on the simulated desktop and stood in a state as a
// user gets them there. The background work is handed to the test, which
// runs it on a thread of its own and then the main-thread work it posted.
#include "shell/MicrophoneCatalogue.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/captured_diagnostics.h"
#include "platform/audio_devices.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"
#include "support/quiet_dictation.h"
#include "support/recording_dictation_observer.h"
#include "platform/clock.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {
namespace {

using platform::MainLoop;
using State = DictationController::State;
using Status = platform::MicrophoneAuthorizationStatus;

// Expected both for an id that is not in the list and for one that is malformed.
constexpr const char* kUnavailable =
    "That microphone is unavailable. Reconnect it or choose another microphone in Dictation settings.";

// The fixture is the chooser's host and also its background queue. Members are public because the
// table cases reach them through a `MicrophoneChoiceTest&` inside the derived test classes, where
// protected access through a base reference would not compile.
class MicrophoneChoiceTest : public testing::Test, public MicrophoneCatalogueHost {
 public:
  // The table tests call this again for each case, so it has to work on a used fixture: it ends
  // old dictations and replaces the controllers and the chooser. It does not empty `jobs_` or
  // `refreshes_`; tests that depend on those clear them.
  void SetUp() override {
    // Lines logged so far are counted as seen, so `newLines()` starts from this point.
    seenLines_ = diagnostics_.messages("[MicrophoneInput]").size();
    defaults_.remove(MicrophoneInput::kSelectedUIDKey);
    desktop_.microphoneAuthorization().reset();
    platform::audio::AudioDevice builtIn{.id = 11, .uid = "builtin-uid", .name = "Built-in Microphone"};
    platform::audio::AudioDevice usb{.id = 12, .uid = "usb-uid", .name = "USB Microphone"};
    usb.transportType = platform::audio::kTransportTypeUSB;
    // Listed, but it no longer answers: binding it fails on every engine.
    platform::audio::AudioDevice dead{.id = 13, .uid = "dead-uid", .name = "Unplugged Microphone"};
    dead.alive = false;
    desktop_.audioHardware().setDevices({builtIn, usb, dead});
    desktop_.audioHardware().setDefaultInputDeviceID(11);

    // Ends the dictations of the previous case before their controllers are replaced.
    endDictations();
    for (auto& controller : controllers_) controller = makeDictation();
    chooser_ = MicrophoneCatalogue::make(MicrophoneCatalogue::Dependencies{
        controllers_, desktop_.microphoneAuthorization(), desktop_.audioHardware(), defaults_, *this,
        time_.clock(), MainLoop::shared(),
        [this](std::function<void()> job) { jobs_.push_back(std::move(job)); }});
  }
  void TearDown() override {
    endDictations();
    defaults_.remove(MicrophoneInput::kSelectedUIDKey);
  }

  // The dictations run on the runtime's scheduler, while the chooser reads `time_`; advancing the
  // chooser's clock therefore ages the listing without driving a dictation's timers.
  std::shared_ptr<DictationController> makeDictation() {
    return test::makeQuietDictation(desktop_, platform::Runtime::scheduler());
  }
  // The user starts dictation `i`; it records, or with `heldCue` still waits
  // for its owner to let capture begin, with the microphone's access asked.
  void start(std::size_t i, bool heldCue = false) {
    // The hook has to be in place before `start`. It keeps the answer instead of giving it, which
    // holds the dictation in `requestingPermission`.
    if (heldCue)
      observers_.of(controllers_[i]).onPrepareAudioCapture = [this](std::function<void(bool)> answer) {
        heldCues_.push_back(std::move(answer));
      };
    controllers_[i]->start(DictationAttempt::startedWithoutGesture());
    MainLoop::shared().runUntilIdle();
    ASSERT_EQ(controllers_[i]->state(), heldCue ? State::requestingPermission : State::recording);
  }
  // The user stops dictation `i` after recording: it finishes.
  void stop(std::size_t i) {
    controllers_[i]->finishRecording(false);
    ASSERT_EQ(controllers_[i]->state(), State::finishing);
  }
  // Every dictation the test started is discarded.
  void endDictations() {
    // The held answers are dropped without being called, so none of them lets a capture begin
    // while the dictations are being discarded.
    heldCues_.clear();
    // The pointers are still null when the first `SetUp` gets here, and idle controllers have
    // nothing to discard.
    for (const auto& controller : controllers_)
      if (controller && controller->state() != State::idle) controller->discard("test");
    MainLoop::shared().runUntilIdle();
  }
  void refreshWebInterfaceState(const std::string& reason) override { refreshes_.push_back(reason); }

  // Runs the queued jobs on a worker, joins it, and then runs what they posted to the main loop on
  // the test's thread. Until this is called, a listing or a choice stays under way, which is how
  // tests look at the state in between.
  void runJobs() {
    // The queue is emptied first, so a job queued by the main-loop work below waits for the next
    // call.
    auto jobs = std::move(jobs_);
    jobs_.clear();
    std::thread worker([&] {
      for (auto& job : jobs) job();
    });
    worker.join();
    MainLoop::shared().runUntilIdle();
  }
  // A first snapshot lists the devices once the listing has come back.
  void listDevices() {
    chooser_->snapshot();
    runJobs();
  }
  // The result shares ownership of the engines. A replaced engine therefore stays alive while a
  // test holds the list, and a new one cannot reuse its address and look unchanged.
  std::vector<std::shared_ptr<platform::AudioEngine>> engines() const {
    std::vector<std::shared_ptr<platform::AudioEngine>> engines;
    for (const auto& c : controllers_) engines.push_back(c->microphoneRoute().engine());
    return engines;
  }
  // The chooser's log lines since the last call (or the last SetUp).
  std::vector<std::string> newLines() {
    auto lines = diagnostics_.messages("[MicrophoneInput]");
    // With 2 lines seen and 5 logged, the first 2 are erased, 3 are returned and the count moves
    // on to 5.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(seenLines_));
    seenLines_ += lines.size();
    return lines;
  }
  // No value means that nothing is stored, which `WorkThatReturnsAfterTheChooserIsGoneIsDropped`
  // relies on to show that no choice was saved.
  std::optional<std::string> stored() const { return defaults_.string(MicrophoneInput::kSelectedUIDKey); }

  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
  // The chooser's own clock: the listing's age is read on it.
  platform::VirtualScheduler time_;
  // A reference to a named suite that does not belong to the fixture, which is why both `SetUp`
  // and `TearDown` remove the key.
  platform::UserDefaults& defaults_ = platform::UserDefaults::suite("rz.tests.MicrophoneChoice");
  // Before the controllers, so it outlives them.
  test::RecordingDictationObservers observers_;
  std::vector<std::function<void(bool)>> heldCues_;
  std::array<std::shared_ptr<DictationController>, 3> controllers_;
  std::shared_ptr<MicrophoneCatalogue> chooser_;
  std::vector<std::function<void()>> jobs_;
  std::vector<std::string> refreshes_;
  std::size_t seenLines_ = 0;
};

// The combined cases fix the precedence: a change in progress hides denied access, and denied
// access hides an unfinished dictation. A stored device that is missing changes the message but
// still allows a choice, since choosing another is the way out.
TEST_F(MicrophoneChoiceTest, TheChooserShowsTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::function<void(MicrophoneChoiceTest&)> arrange;
    bool canChange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing special", [](MicrophoneChoiceTest&) {}, true, "Choose the microphone Rirerezudu uses."},
      {"stored device not listed",
       [](MicrophoneChoiceTest& t) { t.defaults_.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue("gone-uid")); },
       true, "Selected microphone is unavailable. Reconnect it or choose another."},
      {"the onboarding test records",
       [](MicrophoneChoiceTest& t) { t.start(1); }, false,
       "Finish recording before changing microphones."},
      {"access denied, and recording",
       [](MicrophoneChoiceTest& t) {
         // Stopping leaves the dictation in `finishing`, so two rules apply at once and the access
         // message has to win.
         t.start(2);
         t.stop(2);
         t.desktop_.microphoneAuthorization().setStatus(Status::denied);
       },
       false, "Allow microphone access in Privacy to choose an input."},
      {"a choice is applied, access denied",
       [](MicrophoneChoiceTest& t) {
         // The choice comes before the denial because `select` is refused without access. Its job
         // is never run, so the change is still in progress when the snapshot is taken.
         t.chooser_->select("usb-uid");
         t.desktop_.microphoneAuthorization().setStatus(Status::denied);
       },
       false, "Changing microphone…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called this once; calling it again gives each case new controllers
    // and a new chooser.
    SetUp();
    listDevices();
    c.arrange(*this);
    const auto state = chooser_->snapshot();
    EXPECT_EQ(state.canChange, c.canChange);
    EXPECT_EQ(state.message, c.message);
    EXPECT_EQ(state.devices.size(), 3u);
    // The snapshot repeats the stored id even when no listed device has it, as with "gone-uid".
    EXPECT_EQ(state.selectedUID, stored().value_or(""));
    // Drops the choice left waiting by the last case; `SetUp` would not remove it from the queue.
    jobs_.clear();
    endDictations();
  }
}

// A refusal comes straight from `select` as an exception: nothing is queued, stored or swapped.
TEST_F(MicrophoneChoiceTest, RefusedChoicesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(MicrophoneChoiceTest&)> arrange;
    std::string uid;
    std::string text;
  };
  // The first five cases fail because of the id, the other three because of the state. The long id
  // is 1025 bytes, one over the limit, and in the UTF-8 case 0xC3 announces a continuation byte
  // that 0x28 is not. Missing access gives the same text as a recording.
  const std::vector<Case> cases = {
      {"unlisted", [](MicrophoneChoiceTest&) {}, "plugged-in-a-moment-ago", kUnavailable},
      {"control character", [](MicrophoneChoiceTest&) {}, "usb\x07uid", kUnavailable},
      {"format character", [](MicrophoneChoiceTest&) {}, "usb\u200Euid", kUnavailable},
      {"over 1024 bytes", [](MicrophoneChoiceTest&) {}, std::string(1025, 'a'), kUnavailable},
      {"not UTF-8", [](MicrophoneChoiceTest&) {}, "usb\xC3\x28uid", kUnavailable},
      {"the product dictation records",
       [](MicrophoneChoiceTest& t) { t.start(0); }, "usb-uid",
       "Finish recording before changing microphones."},
      {"the onboarding test asks for access",
       [](MicrophoneChoiceTest& t) { t.start(1, true); }, "",
       "Finish recording before changing microphones."},
      {"no microphone access",
       [](MicrophoneChoiceTest& t) { t.desktop_.microphoneAuthorization().setStatus(Status::notDetermined); }, "",
       "Finish recording before changing microphones."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A value is stored beforehand, so that "unchanged" differs from "absent" in the checks below.
    defaults_.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue("builtin-uid"));
    // Lists the devices first, so "usb-uid" is a known device and the queue is empty before the
    // choice is made.
    listDevices();
    c.arrange(*this);
    // Taken after `arrange`, so the later comparison covers the effect of `select` alone.
    const auto before = engines();
    // A refusal may arrive as either of two exception types, and both have to carry the expected
    // text.
    try {
      chooser_->select(c.uid);
      ADD_FAILURE() << "accepted";
    } catch (const WebInterfaceActionFailure& failure) {
      EXPECT_EQ(failure.message(), c.text);
    } catch (const MicrophoneInput::Unavailable& unavailable) {
      EXPECT_EQ(std::string(unavailable.what()), c.text);
    }
    EXPECT_FALSE(chooser_->selectionPending());
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(stored(), "builtin-uid");
    EXPECT_EQ(engines(), before);
    endDictations();
  }
}

// The choice is applied in two steps: `select` marks it pending and queues a job, and the swap,
// the stored id, the log line and the push follow once the job and its main-loop work have run.
TEST_F(MicrophoneChoiceTest, AnAcceptedChoiceSwapsAllThreeEnginesStoresAndPushes) {
  struct Case {
    std::string uid;
    bool listFirst;
    std::string line;
  };
  // The system default is accepted even before any listing.
  for (const auto& c : {Case{"usb-uid", true, "systemDefault=false"}, Case{"", false, "systemDefault=true"}}) {
    SCOPED_TRACE(c.uid);
    SetUp();
    if (c.listFirst) listDevices();
    // The listing pushes a refresh of its own, which is cleared here along with those of the
    // previous case.
    refreshes_.clear();
    const auto before = engines();
    chooser_->select(c.uid);
    EXPECT_TRUE(chooser_->selectionPending());
    runJobs();
    EXPECT_FALSE(chooser_->selectionPending());
    EXPECT_EQ(stored(), c.uid);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& controller = controllers_[i];
      EXPECT_NE(controller->microphoneRoute().engine(), before[i]);
      EXPECT_EQ(controller->microphoneRoute().configuredUID(), c.uid);
      EXPECT_EQ(controller->microphoneRoute().pendingLaunchMicrophone(), nullptr);
      // The prewarm driver has to follow the swap; one still tied to the old engine would warm up
      // an engine that the controller no longer uses.
      auto driver = std::dynamic_pointer_cast<SystemMicrophoneInputPrewarmDriver>(
          controller->microphoneRoute().prewarmDriver());
      ASSERT_NE(driver, nullptr);
      EXPECT_EQ(driver->audioEngine(), controller->microphoneRoute().engine());
    }
    // Three fresh engines, one per controller.
    EXPECT_NE(controllers_[0]->microphoneRoute().engine(), controllers_[1]->microphoneRoute().engine());
    EXPECT_NE(controllers_[1]->microphoneRoute().engine(), controllers_[2]->microphoneRoute().engine());
    EXPECT_EQ(newLines(), std::vector<std::string>{"[MicrophoneInput] phase=selection_applied engines=3 capture=false " + c.line});
    EXPECT_EQ(refreshes_.back(), "microphoneSelectionFinished");
    const auto state = chooser_->snapshot();
    EXPECT_EQ(state.selectedUID, c.uid);
    EXPECT_TRUE(state.canChange);
  }
}

// `select` accepts both choices, and they fail later: one while its engines are prepared, the
// other because a recording has begun by the time they would be swapped in. Either way the stored
// id and all three engines stay, including those of the idle controllers.
TEST_F(MicrophoneChoiceTest, ARejectedChoiceKeepsEverythingAndItsMessageUntilAChoiceIsAccepted) {
  struct Case {
    const char* name;
    std::string uid;
    // Runs between the choice and its application.
    std::function<void(MicrophoneChoiceTest&)> meanwhile;
  };
  // "dead-uid" is in the listing, so it passes the check in `select` and fails only when an engine
  // is bound to it.
  const std::vector<Case> cases = {
      {"device cannot be prepared", "dead-uid", [](MicrophoneChoiceTest&) {}},
      {"a recording started while the engines were prepared", "usb-uid",
       [](MicrophoneChoiceTest& t) {
         // Starting runs the main loop but not `jobs_`, so the recording is under way before the
         // choice's job runs.
         t.start(2);
         // The recording's own line about its route is not the chooser's.
         t.newLines();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    defaults_.set(MicrophoneInput::kSelectedUIDKey, platform::PlistValue("builtin-uid"));
    listDevices();
    refreshes_.clear();
    const auto before = engines();
    chooser_->select(c.uid);
    c.meanwhile(*this);
    runJobs();
    EXPECT_EQ(stored(), "builtin-uid");
    EXPECT_EQ(engines(), before);
    EXPECT_EQ(newLines(), std::vector<std::string>{"[MicrophoneInput] phase=selection_rejected preferenceUnchanged=true"});
    EXPECT_EQ(refreshes_, std::vector<std::string>{"microphoneSelectionFinished"});
    // The recording has to end before the retry below, which would otherwise be refused on the
    // spot.
    endDictations();

    // The message stays through later snapshots until a choice is accepted.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(chooser_->snapshot().message,
                "Microphone was not changed. Finish recording, check the connection, and try again.");
    }
    // Accepting a choice replaces the rejection message at once, before the choice has been
    // applied.
    chooser_->select("usb-uid");
    EXPECT_EQ(chooser_->snapshot().message, "Changing microphone…");
    runJobs();
    EXPECT_EQ(chooser_->snapshot().message, "Choose the microphone Rirerezudu uses.");
    EXPECT_EQ(stored(), "usb-uid");
  }
}

TEST_F(MicrophoneChoiceTest, ASecondChoiceWhileTheFirstIsAppliedIsRefused) {
  listDevices();
  chooser_->select("usb-uid");
  EXPECT_FALSE(chooser_->snapshot().canChange);
  // The id is a listed device, so the pending first choice is what causes the refusal.
  EXPECT_THROW(chooser_->select("builtin-uid"), WebInterfaceActionFailure);
  runJobs();
  EXPECT_EQ(stored(), "usb-uid");
  // `SetUp` ran once here, so this total covers the test's whole log: the first choice was
  // applied, and applied once.
  EXPECT_EQ(diagnostics_.messages("[MicrophoneInput] phase=selection_applied").size(), 1u);
}

// Snapshots return the cached list and queue a new listing when it is more than two seconds old,
// with no second job while one is outstanding.
TEST_F(MicrophoneChoiceTest, TheDeviceListIsReadAtMostOnceEveryTwoSeconds) {
  // The page gets nothing listed until the listing is back, one push later.
  EXPECT_TRUE(chooser_->snapshot().devices.empty());
  chooser_->snapshot();
  EXPECT_EQ(jobs_.size(), 1u) << "one listing at a time";
  runJobs();
  EXPECT_EQ(refreshes_, std::vector<std::string>{"microphoneCatalogRefreshed"});
  const auto state = chooser_->snapshot();
  ASSERT_EQ(state.devices.size(), 3u);
  // Sorted by name.
  EXPECT_EQ(state.devices[0].uid, "builtin-uid");
  // The unplugged device sits between the two, so letter case is ignored: "Unplugged" comes before
  // "USB" because n precedes s, whereas a byte comparison would put the capital S first.
  EXPECT_EQ(state.devices[2].uid, "usb-uid");
  EXPECT_TRUE(jobs_.empty());

  // A device plugged in now shows only once a listing runs again.
  auto devices = desktop_.audioHardware().devices();
  devices.push_back({.id = 14, .uid = "new-uid", .name = "Another Microphone"});
  desktop_.audioHardware().setDevices(devices);
  // At exactly 2000 ms the list still counts as fresh and nothing is queued; the extra millisecond
  // further down, 2001 ms in all, makes it stale.
  time_.advance(std::chrono::seconds(2));
  EXPECT_EQ(chooser_->snapshot().devices.size(), 3u);
  EXPECT_TRUE(jobs_.empty());
  // Choices are checked against the cached list, not the hardware, so a device that is already
  // plugged in is refused until it has been listed.
  EXPECT_THROW(chooser_->select("new-uid"), MicrophoneInput::Unavailable);
  time_.advance(std::chrono::milliseconds(1));
  chooser_->snapshot();
  EXPECT_EQ(jobs_.size(), 1u);
  runJobs();
  EXPECT_EQ(chooser_->snapshot().devices.size(), 4u);
}

// Both kinds of job are waiting when the chooser goes, a listing and a choice. They still run, but
// must neither push to the host nor store the id.
TEST_F(MicrophoneChoiceTest, WorkThatReturnsAfterTheChooserIsGoneIsDropped) {
  chooser_->snapshot();
  chooser_->select("");
  chooser_.reset();
  runJobs();
  EXPECT_TRUE(refreshes_.empty());
  EXPECT_FALSE(stored().has_value());
}

}  // namespace
}  // namespace rz
