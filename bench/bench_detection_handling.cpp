// Main-thread cost of handling one detector sample on a populated desktop
// (an editor window of 3,000 elements with two fields among them, two other
// applications with windows of their own):
//
// BM_SameTargetRefreshPerSample: a sample of the field already prepared
// (refresh in place, hover lease published again).
// BM_NewTargetPreparationPerSample: a sample of the other field (the
// interaction reset, target resolution, the reads of the new destination,
// the hint, the prewarm and the ready line).
//
// The rest of the coordinator is a stand-in that does nothing; the provider
// is prewarmed at once, so no timer is left behind.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "bench_home.h"
#include "coordination/TargetPreparation.h"
#include "coordination/TargetTracking.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace {

using namespace rz;
namespace ax = platform::ax;
using platform::Point;
using platform::Rect;

// These ids tie the windows, the elements and the frontmost application together, so each window
// or element must carry the id of the application that owns it.
constexpr int32_t kEditor = 600, kMail = 601, kNotes = 602;
// Counts just the filler elements; the root group and the two fields come on top of it.
constexpr int kElements = 3000;

// One override has an effect: `clearInteractionState` calls back into the preparation. The rest
// return fixed answers, so the time measured is that of the preparation itself and its desktop
// reads.
struct QuietCoordinator final : TargetPreparation::Collaborators {
  TargetPreparation* preparation = nullptr;
  DictationController::State dictationState() const override { return DictationController::State::idle; }
  bool prewarmsWithoutDelay() const override { return true; }
  void prepareForLikelyStart() override {}
  void cancelProviderPreparation(const std::string&) override {}
  void releaseProviderPreparation(const std::string&) override {}
  void adoptCursorIntentPreparation() override {}
  void prepareAnalyzerForCursorIntent() override {}
  bool audioEngineRunning() const override { return false; }
  GestureInteractionPhase interactionPhase() const override { return GestureInteractionPhase::targetPrepared; }
  void enterTargetPrepared() override {}
  void cancelCommittedActivation(const std::string&) override {}
  bool activationFocusPending() const override { return false; }
  bool pasteInsertionPending() const override { return false; }
  // Goes through `preparation` without a null check, so the pointer must be set before the first
  // sample is handled. Without these two calls, a change of target would leave the interaction
  // generation and the prepared state untouched by the reset.
  void clearInteractionState() override {
    preparation->advanceInteractionGeneration();
    preparation->resetPreparation();
  }
  bool secureEventInputEnabled() const override { return false; }
  void keyDownObservationLost(const std::string&) override {}
  bool retireWaitingHint() override { return false; }
  void scheduleHint(const std::optional<std::string>&, std::optional<int32_t>, Point, const std::string&) override {}
  bool capsuleVisible() const override { return false; }
  bool capsuleIgnoresMouseEvents() const override { return true; }
  void keepHintBesidePointer(Point) override {}
  void presentOnboardingPractice(bool) override {}
  void hideBubble() override {}
  void revokeHoverLease() override {}
  // Nothing uses the lease here, so its values are handed to the benchmark library to keep the
  // compiler from dropping the work that computes them.
  void publishHoverLease(Point point, int32_t pid, const AXElement& target) override {
    benchmark::DoNotOptimize(point);
    benchmark::DoNotOptimize(pid);
    benchmark::DoNotOptimize(target);
  }
  std::optional<OpaqueIBeamTarget> opaqueIBeamDestination(Point) override { return std::nullopt; }
  int64_t onboardingVersion() const override { return 8; }
  bool onboardingPracticeActive() const override { return false; }
  bool runsAsHelper() const override { return false; }
  int32_t parentProcessIdentifier() const override { return 1; }
  void startCursorRuntime(const std::string&) override {}
};

// Every field is prose with no send control, as an unclassified one is.
struct ProseTargets final : TargetTrackingHost {
  DestinationPresentation classifyDestination(const AXElement&) override { return DestinationPresentation{}; }
  void sendPresentationChanged(DestinationSendPresentation) override {}
  std::optional<std::string> bundleIdentifier(const AXElement&) override { return std::nullopt; }
};

// Member order matters: members are destroyed in reverse, so `preparation` goes before the
// coordinator, the targets and the desktop it was built on. The parts refer to one another by
// address, so the object must stay where it was constructed.
struct PopulatedDesktop {
  platform::SimulatedDesktop desktop;
  ax::Element first;
  ax::Element second;
  ProseTargets targetsHost;
  TargetTracking targets{targetsHost};
  QuietCoordinator coordinator;
  std::unique_ptr<TargetPreparation> preparation;

  PopulatedDesktop() {
    platform::MainLoop::shared().bindToCurrentThread();
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addApplication({.pid = kMail, .bundleIdentifier = "com.example.mail", .localizedName = "Mail"});
    desktop.addApplication({.pid = kNotes, .bundleIdentifier = "com.example.notes", .localizedName = "Notes"});
    // The other two windows start at x = 900 and the editor ends at 880, so the sample points at x
    // = 100 lie in the editor's window alone.
    desktop.addWindow({.number = 3, .ownerPid = kMail, .frame = {{900, 0}, {500, 400}}});
    desktop.addWindow({.number = 4, .ownerPid = kNotes, .frame = {{900, 400}, {500, 400}}});
    desktop.addWindow({.number = 1, .ownerPid = kEditor, .frame = {{0, 0}, {880, 880}}});
    desktop.setFrontmost(kEditor);
    auto root = desktop.addElement({.pid = kEditor, .role = "AXGroup", .frame = Rect{{0, 40}, {880, 840}},
                                    .windowNumber = 1});
    ax::Element parent = root;
    for (int i = 0; i < kElements; ++i) {
      // Thirty rows, 20 apart: i = 0 gives y = 40, i = 29 gives 620, and i = 30 is back at 40. The
      // last row ends at 638, above both fields, so no filler element covers a sample point.
      const double y = 40 + (i % 30) * 20;
      auto element = desktop.addElement({.pid = kEditor, .role = i % 4 == 0 ? "AXGroup" : "AXStaticText",
                                         .frame = Rect{{10, y}, {500, 18}}, .windowNumber = 1,
                                         .parent = parent.identity});
      // The element becomes the parent only after it was added under the previous one, so each 60
      // elements nest one level deeper. Elements 0, 60, up to 540 form a chain of ten groups;
      // after element 599 the next one hangs from the root again, which makes five such chains. As
      // 60 is a multiple of 4, each parent is a group.
      if (i % 60 == 0) parent = element;
      if (i % 600 == 599) parent = root;
    }
    // Spans y 700 to 730 and x 20 to 420, so it contains the sample point (100, 715).
    first = desktop.addElement({.pid = kEditor, .role = "AXTextField", .frame = Rect{{20, 700}, {400, 30}},
                                .windowNumber = 1, .parent = root.identity, .settable = {"AXValue"}});
    // Spans y 760 to 840, so it contains the sample point (100, 800) and does not overlap the
    // first field.
    second = desktop.addElement({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{20, 760}, {400, 80}},
                                 .windowNumber = 1, .parent = root.identity, .settable = {"AXValue"}});
    // The pointer's y is the sample's mirrored about 900: 715 becomes 185. It stays there for the
    // whole run, also while the second field is sampled.
    desktop.pointer().setLocation({100, 900 - 715});
    preparation = std::make_unique<TargetPreparation>(
        TargetPreparation::Desktop{{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), rz::platform::Runtime::clock(), rz::platform::MainLoop::shared()},
                                   desktop.windowInfoList(),
                                   desktop.pointer()},
        targets, coordinator, rz::platform::systemScheduler(), rz::platform::MainLoop::shared());
    // The two need each other: the preparation is constructed with the coordinator, so the way
    // back can be set only afterwards.
    coordinator.preparation = preparation.get();
  }
  // Evidence, role and application name are fixed, so two samples differ just in element and
  // point.
  static Detection sample(const ax::Element& element, Point point) {
    return Detection{.element = element, .screenPoint = point, .evidence = "hover", .role = "AXTextField",
                     .appName = "Editor"};
  }
};

void BM_SameTargetRefreshPerSample(benchmark::State& state) {
  PopulatedDesktop desktop;
  const auto detection = PopulatedDesktop::sample(desktop.first, {100, 715});
  // The first sample does the full preparation outside the timed loop, which leaves only refreshes
  // to measure.
  desktop.preparation->handleDetection(detection);
  // Checked before the loop, since an error set here keeps the loop from running and no time is
  // reported for an unprepared field.
  if (!desktop.preparation->destination()) state.SkipWithError("the field was not prepared");
  for (auto _ : state) {
    desktop.preparation->handleDetection(detection);
  }
  benchmark::DoNotOptimize(desktop.preparation->interactionGeneration());
}
BENCHMARK(BM_SameTargetRefreshPerSample)->Unit(benchmark::kMicrosecond);

void BM_NewTargetPreparationPerSample(benchmark::State& state) {
  PopulatedDesktop desktop;
  const Detection samples[] = {PopulatedDesktop::sample(desktop.first, {100, 715}),
                               PopulatedDesktop::sample(desktop.second, {100, 800})};
  size_t next = 0;
  for (auto _ : state) {
    desktop.preparation->handleDetection(samples[next]);
    // Flips between 0 and 1, so each sample after the first names the field that was not sampled
    // last and none is a plain refresh.
    next ^= 1;
  }
  if (!desktop.preparation->destination()) state.SkipWithError("no field was prepared");
  // The final generation as it stands, not divided by the iterations, so it is comparable only
  // beside the iteration count.
  state.counters["generations"] = static_cast<double>(desktop.preparation->interactionGeneration());
}
BENCHMARK(BM_NewTargetPreparationPerSample)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("detection-handling", argc, argv); }
