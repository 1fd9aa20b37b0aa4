// The probe's bookkeeping and the probe itself: start decisions and
// completion dispositions over lifecycle sequences, frame buckets, the
// fusion rule, and the worker's decisions, fingerprints, stages and
// diagnostics on a simulated desktop.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "accessibility/AccessibilityProbe.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using Start = AccessibilityProbeStartDecision;
using Disposition = AccessibilityProbeCompletionDisposition;
using Bucket = HybridEditableTargetFingerprint::FrameBucket;

// Follows one lifecycle through time-out, cool-down and invalidation. The times are plain
// arguments, so no clock is involved. Two tickets matter: the active one, whose result is still
// wanted, and the worker's, which holds the single slot until complete is called. Each step
// depends on the state left by those before it, so the order of calls must be kept.
TEST(AccessibilityProbeLifecycle, StartDecisionsAndDispositionsOverSequences) {
  AccessibilityProbeLifecycle lifecycle;
  auto first = lifecycle.begin(10.0, 501, "com.example.editor");
  ASSERT_TRUE(first.started());
  // The fields are the probe id, the context sequence, the start time, the process and its bundle
  // identifier.
  EXPECT_EQ(*first.started(), (AccessibilityProbeTicket{1, 0, 10.0, 501, "com.example.editor"}));
  // The slot is shared by all processes, so a running probe of 501 also blocks 777.
  EXPECT_EQ(lifecycle.begin(10.1, 777, std::nullopt), (Start{Start::AlreadyInFlight{}}));
  // Timed out: abandoned, the process cools down, the worker keeps the slot.
  EXPECT_TRUE(lifecycle.timeOut(*first.started(), 11.0, 2.0));
  // The refused call must not extend the cool-down either. It ends at 11.0 + 2.0 = 13.0; an
  // extension to 13.1 would break the remaining 0.5 expected at 12.5.
  EXPECT_FALSE(lifecycle.timeOut(*first.started(), 11.1, 2.0)) << "a time-out is taken once";
  EXPECT_EQ(lifecycle.begin(11.2, 777, std::nullopt), (Start{Start::AlreadyInFlight{}})) << "in flight comes first";
  // The late result is rejected, yet this call is still needed: it frees the worker's slot, and
  // without it no later probe could start.
  EXPECT_EQ(lifecycle.complete(*first.started()), Disposition::lateOrTimedOut);
  EXPECT_FALSE(lifecycle.workerTicket());
  EXPECT_EQ(lifecycle.begin(12.5, 501, std::nullopt), (Start{Start::CoolingDown{0.5}}));
  // Another process is not cooling down.
  auto other = lifecycle.begin(12.6, 777, std::nullopt);
  ASSERT_TRUE(other.started());
  // The three refused begin calls used up no id, so this second started probe gets 2.
  EXPECT_EQ(other.started()->probeID, 2u);
  EXPECT_EQ(lifecycle.complete(*other.started()), Disposition::accept);
  // At exactly the cool-down's end the probe starts and the entry goes.
  auto third = lifecycle.begin(13.0, 501, std::nullopt);
  ASSERT_TRUE(third.started());
  // A context invalidation makes the running probe stale, even though it was active.
  lifecycle.invalidateContext();
  // Invalidation drops the active ticket at once but cannot stop the worker, which keeps the slot
  // until it completes.
  EXPECT_FALSE(lifecycle.activeTicket());
  EXPECT_TRUE(lifecycle.workerTicket());
  // With no active ticket there is nothing to time out, and no cool-down is recorded. Otherwise
  // process 501 would be refused at 13.1 below.
  EXPECT_FALSE(lifecycle.timeOut(*third.started(), 13.5, 2.0));
  EXPECT_EQ(lifecycle.complete(*third.started()), Disposition::staleContext);
  auto fourth = lifecycle.begin(13.1, 501, std::nullopt);
  ASSERT_TRUE(fourth.started());
  EXPECT_EQ(fourth.started()->probeID, 4u) << "ids keep rising across invalidations";
  EXPECT_EQ(fourth.started()->contextSequence, 1u);
  // A ticket that is neither active nor the worker's changes nothing.
  EXPECT_EQ(lifecycle.complete(*first.started()), Disposition::staleContext);
  // The context is judged first. The first ticket carries sequence 0 against the current 1 and is
  // stale; this one carries the current sequence, so it falls through to the check against the
  // active ticket.
  EXPECT_EQ(lifecycle.complete(AccessibilityProbeTicket{99, 1, 0, std::nullopt, std::nullopt}),
            Disposition::lateOrTimedOut);
  EXPECT_EQ(lifecycle.activeTicket(), *fourth.started());
  EXPECT_EQ(lifecycle.complete(*fourth.started()), Disposition::accept);
  EXPECT_EQ(accessibilityProbeMode("nonTextCursor"), AccessibilityProbeMode::nonTextCursor);
  EXPECT_FALSE(accessibilityProbeMode("NonTextCursor"));
}

// Each value is doubled and rounded to the nearest integer, halves away from zero: 10.25 becomes
// 20.5 and then 21, 10.24 becomes 20.48 and then 20, and -0.25 becomes -0.5 and then -1.
TEST(HybridEditableTargetFingerprint, FrameBucketsOnAHalfPointGrid) {
  const double inf = std::numeric_limits<double>::infinity();
  // Marks a bucket without a usable frame. One bad component empties all four, so a partly valid
  // frame never yields a mixed bucket.
  const int64_t none = INT64_MIN;
  struct Row {
    std::optional<platform::Rect> frame;
    std::array<int64_t, 4> bucket;
  };
  // A negative size is made positive without moving the origin: width -4 gives 8 while x stays at
  // -21. The size -5e18 is finite, but doubled it is 1e19, beyond the int64_t range, so it counts
  // as unusable, as 1e300 does.
  const Row rows[] = {
      {platform::Rect{{10.25, 20.75}, {100.5, 30.0}}, {21, 42, 201, 60}},
      {platform::Rect{{10.24, 0}, {0, 0}}, {20, 0, 0, 0}},
      {platform::Rect{{10.26, 0}, {0, 0}}, {21, 0, 0, 0}},
      {platform::Rect{{10.74, 0}, {0, 0}}, {21, 0, 0, 0}},
      {platform::Rect{{-10.25, -0.25}, {-4, 2}}, {-21, -1, 8, 4}},
      {std::nullopt, {none, none, none, none}},
      {platform::Rect{{0, 0}, {inf, 1}}, {none, none, none, none}},
      {platform::Rect{{NAN, 0}, {1, 1}}, {none, none, none, none}},
      {platform::Rect{{1e300, 0}, {1, 1}}, {none, none, none, none}},
      {platform::Rect{{0, 0}, {1, -5e18}}, {none, none, none, none}},
  };
  for (const auto& row : rows) {
    Bucket bucket(row.frame);
    EXPECT_EQ((std::array<int64_t, 4>{bucket.x, bucket.y, bucket.width, bucket.height}), row.bucket);
  }
  HybridEditableTargetFingerprint a{501, 7, "AXTextArea", Bucket(platform::Rect{{1, 2}, {3, 4}})};
  EXPECT_EQ(a.description(), "pid=501 role=AXTextArea element=7 frame=2,4,6,8");
  auto shifted = a;
  // Half a point is one full grid step: x goes from 2 to 3, which is enough to make the
  // fingerprints differ.
  shifted.frame = Bucket(platform::Rect{{1.5, 2}, {3, 4}});
  EXPECT_NE(a, shifted);
  EXPECT_EQ(HybridEditableTargetFingerprint{}.description(),
            "pid=none role=unknown element=0 frame=" + std::to_string(none) + "," + std::to_string(none) + "," +
                std::to_string(none) + "," + std::to_string(none));
}

// The arguments are whether the cursor is an I-beam, whether Accessibility is trusted, and the
// detector's decision if there is one. The rules are tried in that order, so a show from the
// detector counts only once the first two hold. The detector's own reason is kept at the end of
// the text.
TEST(HybridFusionPolicy, FirstMatchingRule) {
  auto show = DetectorDecision::shown("text role has a writable value");
  auto hide = DetectorDecision::hidden("element is disabled");
  // Permission is missing here as well, but the cursor rule comes first and gives the reason.
  EXPECT_EQ(HybridFusionPolicy::decision(false, false, show).decisionText(), "hide: cursor is not an I-beam");
  EXPECT_EQ(HybridFusionPolicy::decision(true, false, show).decisionText(),
            "hide: Accessibility permission is required to filter read-only text");
  EXPECT_EQ(HybridFusionPolicy::decision(true, true, std::nullopt).decisionText(),
            "hide: Accessibility could not identify an editable target");
  EXPECT_EQ(HybridFusionPolicy::decision(true, true, show).decisionText(),
            "show: I-beam confirmed by Accessibility: text role has a writable value");
  EXPECT_EQ(HybridFusionPolicy::decision(true, true, hide).decisionText(),
            "hide: I-beam vetoed by Accessibility: element is disabled");
}

// Sets up a desktop with an editor and a terminal and runs the worker directly, without a
// lifecycle. The tests choose a point, a cursor mode and a resolver switch, then check the
// decision, the detection, the fingerprint and the stages.
class ProbeWorker : public ::testing::Test {
 protected:
  static constexpr int32_t kEditor = 501, kTerminal = 502;
  ProbeWorker() {
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop_.addApplication({.pid = kTerminal, .bundleIdentifier = "com.apple.Terminal", .localizedName = "Terminal"});
    desktop_.addWindow({.number = 1, .ownerPid = kEditor, .frame = {{0, 0}, {800, 600}}});
    // The settable AXValue is what makes this area writable text. The terminal's text area below
    // has none and is accepted by the terminal policy instead.
    area_ = desktop_.addElement({.pid = kEditor, .role = "AXTextArea", .frame = platform::Rect{{10, 10}, {400, 300}},
                                 .windowNumber = 1, .settable = {"AXValue"}});
    // Lies inside the text area and names it as parent. A hit at (30, 25) lands on this child, so
    // the worker has to climb to reach the editable element.
    desktop_.addElement({.pid = kEditor, .role = "AXStaticText", .frame = platform::Rect{{20, 20}, {100, 20}},
                         .windowNumber = 1, .parent = area_.identity});
    desktop_.addElement({.pid = kEditor, .role = "AXButton", .frame = platform::Rect{{500, 10}, {50, 20}},
                         .windowNumber = 1});
    desktop_.addWindow({.number = 2, .ownerPid = kTerminal, .frame = {{0, 700}, {400, 100}}});
    desktop_.addElement({.pid = kTerminal, .role = "AXTextArea", .frame = platform::Rect{{0, 700}, {400, 100}},
                         .windowNumber = 2});
  }
  // Runs one probe to its end and returns the result. The ticket's id, sequence and start time are
  // fixed, because no test here depends on them; its bundle is the fallback identity some tests
  // set.
  AccessibilityProbeResult probe(platform::Point point, AccessibilityProbeMode mode, std::string previous = "",
                                 std::optional<std::string> bundle = std::nullopt) {
    AccessibilityProbeRequest request;
    request.ticket = {1, 0, 0, std::nullopt, std::move(bundle)};
    request.point = point;
    request.mode = mode;
    // The worker compares its new decision with this text and skips the decision diagnostics when
    // they are equal. The empty default differs from every decision, so diagnostics run.
    request.previousDecision = std::move(previous);
    request.progress = std::make_shared<AccessibilityProbeProgress>(world_.clock());
    AccessibilityProbeEnvironment environment{
        {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()},
        [this] { return info_; }};
    // A null function makes the worker read the main bundle's dictionary instead of info_.
    if (mainBundleInfo_) environment.infoDictionary = nullptr;
    return AccessibilityProbeWorker::runWithTimingContext(environment, std::move(request));
  }
  // Keeps the names in the order the stages ran and drops the durations, so the tests compare the
  // path taken and not its timing.
  static std::vector<std::string> stageNames(const AccessibilityProbeResult& result) {
    std::vector<std::string> names;
    for (const auto& stage : result.stageDurations) names.push_back(stage.stage);
    return names;
  }

  test::TestWorld world_;
  // Bound to an object owned by world_, so world_ must stay declared above it: members are
  // initialised in declaration order.
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element area_;
  // The environment's function returns this at the time of the call, so a test can change the
  // switch between probes.
  platform::PlistDictionary info_;
  // The environment names no dictionary: the main bundle's is read.
  bool mainBundleInfo_ = false;
};

TEST_F(ProbeWorker, OrdinaryTextOverAStaticTextChildShowsTheTextArea) {
  auto result = probe({30, 25}, AccessibilityProbeMode::ordinaryText);
  EXPECT_EQ(result.decisionDescription, "show: I-beam confirmed by Accessibility: text role has a writable value");
  ASSERT_TRUE(result.detection);
  // The detection names the text area, not the static text that was hit.
  EXPECT_EQ(result.detection->element, area_);
  EXPECT_EQ(result.detection->evidence, "Hybrid: I-beam confirmed by Accessibility: text role has a writable value");
  EXPECT_EQ(result.detection->appName, "Editor");
  EXPECT_EQ(result.detection->role, "AXTextArea");
  EXPECT_EQ(result.detection->screenPoint, (platform::Point{30, 25}));
  ASSERT_TRUE(result.fingerprint);
  // The frame is in AppKit coordinates and half-point buckets. On a screen 900 high the y origin
  // is 900 - 10 - 300 = 590, doubled to 1180; x is 10 × 2 = 20, and the size 400 by 300 becomes
  // 800 by 600.
  EXPECT_EQ(result.fingerprint->description(),
            "pid=501 role=AXTextArea element=" + std::to_string(area_.identity) + " frame=20,1180,800,600");
  EXPECT_EQ(stageNames(result), (std::vector<std::string>{"hit_test", "editable_target_resolution",
                                                         "target_application_identity", "target_materialization",
                                                         "decision_diagnostics"}));
  EXPECT_TRUE(result.detailSuffix.starts_with(" chain=AXStaticText{sub=none"));
  // Unchanged decision: no diagnostics stage, empty suffix.
  auto again = probe({30, 25}, AccessibilityProbeMode::ordinaryText, result.decisionDescription);
  EXPECT_EQ(again.detailSuffix, "");
  EXPECT_EQ(stageNames(again).size(), 4u);
}

// A fingerprint needs a resolved target, while a detection also needs a decision to show. The text
// area under an arrow cursor therefore has a fingerprint but no detection, and the button has
// neither.
TEST_F(ProbeWorker, DecisionsByModeAndResolverSwitch) {
  struct Row {
    const char* name;
    platform::Point point;
    AccessibilityProbeMode mode;
    bool resolver;
    // The bundle identifier put in the ticket. The last row claims Terminal over a button, which
    // shows that the bundle alone does not satisfy the terminal policy.
    std::optional<std::string> bundle;
    std::string decision;
    bool detection;
    bool fingerprint;
  };
  using M = AccessibilityProbeMode;
  const Row rows[] = {
      {"nothing hit, text", {1000, 1000}, M::ordinaryText, false, {}, "hide: Accessibility could not identify an editable target", false, false},
      {"nothing hit, terminal policy", {1000, 1000}, M::nonTextCursor, false, {}, "hide: not a supported terminal input surface", false, false},
      {"nothing hit, resolver", {1000, 1000}, M::nonTextCursor, true, {}, "hide: ordinary cursor is not over a verified editor owner", false, false},
      {"button, text", {510, 15}, M::ordinaryText, false, {}, "hide: I-beam vetoed by Accessibility: element is not writable text", false, false},
      {"terminal, arrow", {10, 710}, M::nonTextCursor, false, {},
       "show: Accessibility confirmed terminal keyboard surface (com.apple.Terminal)", true, true},
      {"text area, arrow, no resolver", {30, 25}, M::nonTextCursor, false, {}, "hide: not a supported terminal input surface", false, true},
      {"text area, arrow, resolver", {30, 25}, M::nonTextCursor, true, {}, "hide: ordinary cursor is not over a verified editor owner", false, true},
      // The terminal policy on the hovered facts may show, but never yields a detection.
      {"hovered terminal-like facts", {510, 15}, M::nonTextCursor, false, "com.apple.Terminal",
       "hide: not a supported terminal input surface", false, false},
  };
  for (const auto& row : rows) {
    // Removes the switch left by an earlier row; a missing key means the resolver is off.
    info_.clear();
    if (row.resolver) info_["RirerezuduGenericHoverResolver"] = platform::PlistValue(true);
    auto result = probe(row.point, row.mode, "", row.bundle);
    EXPECT_EQ(result.decisionDescription, row.decision) << row.name;
    EXPECT_EQ(result.detection.has_value(), row.detection) << row.name;
    EXPECT_EQ(result.fingerprint.has_value(), row.fingerprint) << row.name;
    EXPECT_FALSE(result.detailSuffix.empty()) << row.name;
  }
}

// The point and mode stay the same in each row, so the decision text alone tells whether the
// resolver switch was read as on. An unknown build channel turns it off even when the key is true.
TEST_F(ProbeWorker, WithoutADictionaryEachProbeReadsTheMainBundlesSwitch) {
  struct Row {
    const char* name;
    std::optional<platform::PlistDictionary> info;  // none: no application bundle
    std::string decision;
  };
  // The switch goes on, off and on again, so a value remembered from an earlier probe would fail a
  // later row.
  const Row rows[] = {
      {"resolver on", platform::PlistDictionary{{"RirerezuduGenericHoverResolver", true}},
       "hide: ordinary cursor is not over a verified editor owner"},
      {"switch absent", platform::PlistDictionary{{"CFBundleIdentifier", "com.example.Helper"}},
       "hide: not a supported terminal input surface"},
      {"resolver on, unknown channel",
       platform::PlistDictionary{{"RirerezuduGenericHoverResolver", true}, {"RirerezuduBuildChannel", "nightly"}},
       "hide: not a supported terminal input surface"},
      {"resolver on again", platform::PlistDictionary{{"RirerezuduGenericHoverResolver", true}},
       "hide: ordinary cursor is not over a verified editor owner"},
      {"no bundle", std::nullopt, "hide: not a supported terminal input surface"},
  };
  test::TempDir dir;
  mainBundleInfo_ = true;
  // Set to true on purpose: if info_ were read, the rows that expect the terminal policy's text
  // would fail.
  info_["RirerezuduGenericHoverResolver"] = platform::PlistValue(true);  // not consulted
  int index = 0;
  for (const auto& row : rows) {
    // A bundle of its own per row: each probe must see the main bundle of its moment.
    const auto layout =
        test::makeBundle(dir.path(), "Helper" + std::to_string(index++) + ".app", row.info.value_or(platform::PlistDictionary{}));
    // A row without a dictionary uses a bare executable path, so there is no application bundle to
    // read; the bundle made above is then left unused.
    platform::Bundle::overrideMainForTesting(row.info ? std::optional(platform::Bundle::at(layout.bundlePath))
                                                      : std::optional(platform::Bundle::forExecutable(dir.path() / "bare")));
    auto result = probe({30, 25}, AccessibilityProbeMode::nonTextCursor);
    EXPECT_EQ(result.decisionDescription, row.decision) << row.name;
  }
  // The override is global to the process and must be removed, or later tests would see the last
  // row's bundle.
  platform::Bundle::overrideMainForTesting(std::nullopt);
}

TEST_F(ProbeWorker, AHoveredElementTheTerminalPolicyAcceptsStillGivesNoDetection) {
  // A Terminal text area the resolver cannot reach as a target (it is in a
  // process the bundle lookup cannot name), judged on the ticket's bundle.
  desktop_.addWindow({.number = 3, .ownerPid = 900, .frame = {{900, 0}, {100, 100}}});
  // No application was added for process 900, so its bundle cannot be looked up and the ticket's
  // bundle is used to judge the hovered element.
  desktop_.addElement({.pid = 900, .role = "AXTextArea", .frame = platform::Rect{{900, 0}, {100, 100}}, .windowNumber = 3});
  auto result = probe({950, 50}, AccessibilityProbeMode::nonTextCursor, "", "com.apple.Terminal");
  EXPECT_EQ(result.decisionDescription, "show: Accessibility confirmed terminal keyboard surface (com.apple.Terminal)");
  // The text says show although there is nothing to act on, so code using the result must check
  // the detection and not rely on the decision text.
  EXPECT_FALSE(result.detection);
  EXPECT_FALSE(result.fingerprint);
  EXPECT_NE(result.detailSuffix.find(" resolution=ancestorDepth="), std::string::npos);
}

TEST_F(ProbeWorker, AFailedHitTestIsDiagnosedWithARetry) {
  // The error stays set for the whole probe, so the retry made for the diagnostics fails as well,
  // and its code appears in the suffix.
  desktop_.accessibility().setElementReadError(ax::kCannotComplete);
  auto result = probe({30, 25}, AccessibilityProbeMode::ordinaryText);
  EXPECT_EQ(result.decisionDescription, "hide: Accessibility could not identify an editable target");
  // Only the first 45 characters are compared, up to the start of the next field; what follows is
  // left open.
  EXPECT_EQ(result.detailSuffix.substr(0, 45), " resolution=point=30,25 retryError=-25204 ret");
  // With no element hit, the stages for target resolution, application identity and
  // materialization are absent, and the diagnostics stage has its own name.
  EXPECT_EQ(stageNames(result), (std::vector<std::string>{"hit_test", "hit_test_diagnostics"}));
}

}  // namespace
}  // namespace rz
