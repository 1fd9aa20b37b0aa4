/*
 * Checks the state that the native side sends to the web page and the messages that carry it. The
 * first tests take snapshots from a source while changing what it reads, namely callbacks, stored
 * defaults and account caches, and compare the resulting fields. The later ones turn states and
 * messages into JSON and back, and pin down which keys appear, which edits the decoder refuses and
 * when a message must not be written at all. Defaults and caches are shared through static
 * accessors, so tests that set them also clear them.
 */
#include "bridge/WebNativeAppState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "bridge/WebInterfaceNativeMessage.h"
#include "foundation/TaskTestRuntime.h"
#include "services/BetaAccountProfileStore.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceStatusCache.h"

namespace rz {
namespace {

using nlohmann::json;
using Kind = WebInterfaceNativeMessage::Kind;

// Top-level names only. A set makes the comparison independent of order while still catching both
// missing and extra keys.
std::set<std::string> keys(const json& object) {
  std::set<std::string> names;
  for (const auto& item : object.items()) names.insert(item.key());
  return names;
}

// Sets the three account caches for one test and empties them afterwards.
class AccountCaches {
 public:
  // Sets up the service status, the session token and the profile independently, so a test can
  // also combine them in ways that disagree, such as a profile without a token.
  AccountCaches(BetaServiceConnectionStatus status, bool token, std::optional<BetaAccountProfile> profile) {
    BetaServiceStatusCache::shared().set(status);
    auto cache = BetaAccountSessionStore::shared().credentialCache();
    {
      // The inner block releases this lock before the profile cache's lock is taken, so the two
      // are not held together and no lock order between them arises.
      std::lock_guard guard(cache->lock);
      // Set whether or not there is a token, so an empty value is paired with a lookup already
      // marked as resolved.
      cache->wasResolved = true;
      cache->value = token ? std::optional<std::string>("kv_session_test") : std::nullopt;
    }
    std::lock_guard guard(BetaAccountProfileStore::cache().lock);
    BetaAccountProfileStore::cache().value = std::move(profile);
  }
  ~AccountCaches() {
    auto cache = BetaAccountSessionStore::shared().credentialCache();
    {
      std::lock_guard guard(cache->lock);
      cache->value.reset();
    }
    std::lock_guard guard(BetaAccountProfileStore::cache().lock);
    BetaAccountProfileStore::cache().value.reset();
  }
};

TEST(WebNativeAppState, LaunchAtLoginIsOnlyAskedOnSettings) {
  int asked = 0;
  WebInterfaceStateSource source;
  // Counts the queries, so the test can tell a skipped callback from one whose answer was dropped.
  source.launchAtLogin = [&] {
    ++asked;
    return WebNativeAppState::LaunchAtLogin{false, "Managed by Rirerezudu"};
  };
  auto onboarding = source.snapshot(WebInterfaceSurface::onboarding);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(onboarding.launchAtLogin, (WebNativeAppState::LaunchAtLogin{false, "Available in Settings"}));
  auto settings = source.snapshot(WebInterfaceSurface::settings);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(settings.launchAtLogin.label, "Managed by Rirerezudu");
  for (const auto& state : {onboarding, settings}) {
    EXPECT_EQ(state.bridgeVersion, 46);
    EXPECT_FALSE(state.developerControls);
    EXPECT_EQ(state.build.supportedArchitecture, "Apple silicon (macOS 14 or later)");
  }
}

TEST(WebNativeAppState, OnboardingVersion) {
  WebInterfaceStateSource source;
  // Starts from a missing key whatever ran before; the next check expects it to read as version 0
  // and not completed.
  TaskTestRuntime::defaults().remove(TaskTestRuntime::kOnboardingVersionKey);
  EXPECT_EQ(source.snapshot(WebInterfaceSurface::settings).onboarding, (WebNativeAppState::Onboarding{false, 0, 8}));
  // Completion means the stored version is at least the current 8: 7 falls short, 8 meets it and 9
  // passes. The stored number is reported as it is, so 9 is not cut down to 8.
  for (auto [stored, completed] : std::vector<std::pair<int64_t, bool>>{{7, false}, {8, true}, {9, true}}) {
    TaskTestRuntime::defaults().set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(stored));
    EXPECT_EQ(source.snapshot(WebInterfaceSurface::settings).onboarding,
              (WebNativeAppState::Onboarding{completed, stored, 8}));
  }
  TaskTestRuntime::defaults().remove(TaskTestRuntime::kOnboardingVersionKey);
}

TEST(WebNativeAppState, AccountAndServiceRows) {
  using Status = BetaServiceConnectionStatus;
  // The two profiles differ in whether a name is present. The address is the account label in both
  // cases; the name only fills the display name.
  const BetaAccountProfile withName{"Ada", "ada@example.com", "google"};
  const BetaAccountProfile noName{std::nullopt, "bob@example.com", "google"};
  struct Case {
    Status status;
    bool token;
    std::optional<BetaAccountProfile> profile;
    WebNativeAppState::Account account;
    const char* serviceStatus;
    const char* serviceLabel;
  };
  // The token decides between signed in and signed out, so the first row is signed out despite its
  // profile. A sign-in under way takes over the label even when a token exists, while the provider
  // still follows the token: absent in the first signingIn row, "google" in the second. A token
  // without a profile falls back to a general label.
  const std::vector<Case> cases = {
      {Status::active, false, withName, {"signedOut", "Not signed in", {}, {}, {}}, "active", "Connected"},
      {Status::active, true, std::nullopt, {"signedIn", "Signed in with Google", "google", {}, {}}, "active",
       "Connected"},
      {Status::active, true, noName, {"signedIn", "bob@example.com", "google", {}, "bob@example.com"}, "active",
       "Connected"},
      {Status::active, true, withName, {"signedIn", "ada@example.com", "google", "Ada", "ada@example.com"}, "active",
       "Connected"},
      {Status::signingIn, false, std::nullopt, {"signingIn", "Signing in with Google…", {}, {}, {}}, "signingIn",
       "Signing in…"},
      {Status::signingIn, true, std::nullopt, {"signingIn", "Signing in with Google…", "google", {}, {}}, "signingIn",
       "Signing in…"},
      {Status::unconfigured, false, {}, {"signedOut", "Not signed in", {}, {}, {}}, "unconfigured",
       "Service unavailable in this build"},
      {Status::signInRequired, false, {}, {"signedOut", "Not signed in", {}, {}, {}}, "signInRequired",
       "Sign in required"},
      {Status::unavailable, false, {}, {"signedOut", "Not signed in", {}, {}, {}}, "unavailable",
       "Temporarily unavailable"},
      {Status::revoked, false, {}, {"signedOut", "Not signed in", {}, {}, {}}, "revoked", "Sign-in expired"},
  };
  WebInterfaceStateSource source;
  for (const auto& entry : cases) {
    // Needs a name to live until the end of the pass. An unnamed temporary would be destroyed at
    // once, and the snapshot would read emptied caches.
    AccountCaches caches(entry.status, entry.token, entry.profile);
    auto state = source.snapshot(WebInterfaceSurface::settings);
    EXPECT_EQ(state.account, entry.account) << entry.account.label;
    EXPECT_EQ(state.transcriptionService.status, entry.serviceStatus);
    EXPECT_EQ(state.transcriptionService.label, entry.serviceLabel);
    // Absent optionals leave their keys out.
    json object = state;
    EXPECT_EQ(object["account"].contains("provider"), entry.account.provider.has_value());
    EXPECT_EQ(object["account"].contains("displayName"), entry.account.displayName.has_value());
    // The cached token starts with this prefix, so searching the whole text shows that no field of
    // the state carries it to the page.
    EXPECT_EQ(object.dump().find("kv_session_"), std::string::npos);
  }
}

TEST(WebNativeAppState, EncodingAndStrictDecoding) {
  WebInterfaceStateSource source;
  // A callback that returns nothing must act like no notice, so latestNotice is missing from the
  // key set below.
  source.latestNotice = [] { return std::optional<std::string>(); };
  auto state = source.snapshot(WebInterfaceSurface::onboarding);
  json object = state;
  // Compares the exact set, so a member added to the state fails here until it is listed.
  EXPECT_EQ(keys(object), (std::set<std::string>{"bridgeVersion", "surface", "onboarding", "activation", "permissions",
                                                 "transcriptionService", "account", "updates", "launchAtLogin",
                                                 "anonymousDiagnostics", "productAnalytics", "build",
                                                 "developerControls", "microphoneInput", "actionHotkeys"}));
  EXPECT_EQ(object["surface"], "onboarding");
  EXPECT_EQ(object["permissions"]["microphone"]["status"], "notDetermined");
  EXPECT_EQ(object.get<WebNativeAppState>(), state);

  state.latestNotice = "Notice";
  json withNotice = state;
  EXPECT_EQ(withNotice["latestNotice"], "Notice");
  EXPECT_EQ(withNotice.get<WebNativeAppState>(), state);

  // Takes the JSON by value and reports any standard exception as a refusal, whichever check in
  // the decoder raised it.
  auto fails = [](json broken) {
    try {
      (void)broken.get<WebNativeAppState>();
    } catch (const std::exception&) {
      return true;
    }
    return false;
  };
  // Edits a fresh copy each time, so each check below differs from a valid object in one place and
  // the outcome can be put down to that edit.
  auto edited = [&](auto edit) {
    json copy = object;
    edit(copy);
    return copy;
  };
  EXPECT_TRUE(fails(edited([](json& o) { o.erase("developerControls"); })));
  // Enum texts are matched with their case, here and for the surface below.
  EXPECT_TRUE(fails(edited([](json& o) { o["permissions"]["accessibility"]["status"] = "Granted"; })));
  EXPECT_TRUE(fails(edited([](json& o) { o["surface"] = "Settings"; })));
  // Numbers are not accepted as booleans, so 0 is an error and not false.
  EXPECT_TRUE(fails(edited([](json& o) { o["developerControls"] = 0; })));
  // The JSON library would by itself convert 1.5 to the integer 1, so the decoder has to refuse a
  // fraction explicitly.
  EXPECT_TRUE(fails(edited([](json& o) { o["onboarding"]["storedVersion"] = 1.5; })));
  // Three edits that are tolerated: an unknown key is ignored, null for an optional member counts
  // as absent, and a bridge version other than the current 46 still decodes, so decoding does not
  // check for a version match.
  EXPECT_FALSE(fails(edited([](json& o) { o["extra"] = true; })));
  EXPECT_FALSE(fails(edited([](json& o) { o["latestNotice"] = nullptr; })));
  EXPECT_FALSE(fails(edited([](json& o) { o["bridgeVersion"] = 45; })));
}

TEST(WebInterfaceNativeMessageEncoding, ShapesOfEveryKind) {
  WebNativeAppState state;
  struct Case {
    WebInterfaceNativeMessage message;
    std::set<std::string> keys;
  };
  const std::set<std::string> base = {"bridgeVersion", "type"};
  // Copies the base set before adding to it, so the rows do not affect each other.
  auto plus = [&](std::initializer_list<const char*> more) {
    auto set = base;
    for (auto key : more) set.insert(key);
    return set;
  };
  // The checks after the loop pick rows 3, 4 and 7 by position, so a new row belongs at the end.
  const std::vector<Case> cases = {
      {WebInterfaceNativeMessage::makeState(state), plus({"state"})},
      {WebInterfaceNativeMessage::makeActionResult("r", true, std::nullopt, state), plus({"requestID", "ok", "state"})},
      {WebInterfaceNativeMessage::makeActionResult("r", false, "Something went wrong. Please try again.", state),
       plus({"requestID", "ok", "message", "state"})},
      {WebInterfaceNativeMessage::makeMicrophoneLevel(0.25), plus({"level"})},
      {WebInterfaceNativeMessage::makeOnboardingTranscript("", false), plus({"text", "isFinal"})},
      {WebInterfaceNativeMessage::makeOnboardingSpeechReady("a1"), plus({"requestID"})},
      {WebInterfaceNativeMessage::makeOnboardingSpeechFailure("x"), plus({"message"})},
      {WebInterfaceNativeMessage::makeOnboardingPracticeSucceeded(OnboardingPracticeExercise::whisper),
       plus({"exercise"})},
      {WebInterfaceNativeMessage::makeUpdateRestartRequested(), base},
      {WebInterfaceNativeMessage::makeUpdateRequired(), base},
      {WebInterfaceNativeMessage::makeUpdateProgressRequested(), base},
  };
  for (const auto& entry : cases) {
    // Parses the text the message really produces, so the shape is checked as the page would
    // receive it.
    json object = json::parse(entry.message.json());
    EXPECT_EQ(keys(object), entry.keys) << rawText(entry.message.kind);
    EXPECT_EQ(object["bridgeVersion"], 46);
    EXPECT_EQ(object["type"], rawText(entry.message.kind));
  }
  EXPECT_EQ(json::parse(cases[7].message.json())["exercise"], "whisper");
  // A false flag is written out and not dropped as a default.
  EXPECT_EQ(json::parse(cases[4].message.json())["isFinal"], false);
  // 0.25 has an exact binary form, so plain equality is enough after the trip through text.
  EXPECT_EQ(json::parse(cases[3].message.json())["level"], 0.25);
}

// The state's text is reused between messages; the bytes must still be those
// of the whole message written at once, and follow every change of state.
TEST(WebInterfaceNativeMessageEncoding, StateMessagesAreTheWholeObjectsText) {
  WebNativeAppState first;
  WebNativeAppState second = first;
  // Contains what looks like the start of another member. A writer that placed the state by
  // searching for such text could cut in the wrong spot.
  second.latestNotice = "Notice with \",\"type\":\"x\" inside";
  second.surface = WebInterfaceSurface::settings;
  // The order exercises the reuse: the same state twice, a different one, that one again under
  // another message, then the first once more. Stale text kept from an earlier state would show up
  // as a difference.
  const std::vector<WebInterfaceNativeMessage> messages = {
      WebInterfaceNativeMessage::makeState(first),
      WebInterfaceNativeMessage::makeState(first),
      WebInterfaceNativeMessage::makeActionResult("r1", true, std::nullopt, second),
      WebInterfaceNativeMessage::makeActionResult("r,\"type\":2", false, "A \"quoted\",\"type\": text", second),
      WebInterfaceNativeMessage::makeState(first),
  };
  for (const auto& message : messages) {
    // Compared byte for byte with the library's own output. The library sorts object keys, so a
    // text put together from parts must keep that order too, with bridgeVersion first and type
    // last.
    EXPECT_EQ(message.json(), json(message).dump()) << rawText(message.kind);
  }
  // Text that is not UTF-8 is refused, never written half-formed.
  for (const auto& message : {WebInterfaceNativeMessage::makeActionResult("r\xff", true, std::nullopt, first),
                              WebInterfaceNativeMessage::makeActionResult("r2", false, "bad \xc3", first)}) {
    // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that the end of the
    // string cuts short. The library refuses both when dumping, and json() must do the same
    // although it reuses text.
    EXPECT_ANY_THROW((void)json(message).dump());
    EXPECT_ANY_THROW((void)message.json());
  }
}

TEST(WebInterfaceNativeMessageEncoding, NonFiniteLevelOrMissingStateIsNotWritten) {
  // JSON has no form for these values and the library would write null in their place, so the
  // message has to check the level itself.
  for (double level : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(WebInterfaceNativeMessage::makeMicrophoneLevel(level).json(),
                 WebInterfaceNativeMessage::EncodingError);
  }
  // Built by hand because makeState requires a state. A message of this kind without one must
  // raise an error and not go out lacking the key.
  WebInterfaceNativeMessage stateless;
  stateless.kind = Kind::state;
  EXPECT_THROW(stateless.json(), WebInterfaceNativeMessage::EncodingError);
}

}  // namespace
}  // namespace rz
