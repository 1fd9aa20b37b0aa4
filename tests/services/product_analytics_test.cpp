// Product-usage analytics against the loopback analytics service: the exact
// bodies of a dictation, a failure and the events around an opt-out (none
// after it), the outcomes the reporter logs for each reply, the legacy
// opt-out migration, the buckets, the allow-list and the configuration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/settings_store.h"
#include "services/ProductUsageAnalytics.h"
#include "speechstream/connection_test_support.h"
#include "support/analytics_service.h"

namespace rz {
namespace {

using test::HTTPSTestReply;
using test::HTTPSTestRequest;

// Shared by the loopback service and the reporter's configuration, so the token in a body is the
// one the service was set up with.
const std::string kToken = "phc_loopbackProjectToken";

// The version, build and channel reappear in the expected bodies, so a change here must be matched
// in `body()`. The host is the public one, while the transport is given the loopback origin, which
// is where the tests' requests arrive.
platform::PlistDictionary productionInfo(std::string channel = "production") {
  return {{"RirerezuduBuildChannel", channel},
          {"RirerezuduPostHogProjectToken", kToken},
          {"RirerezuduPostHogHost", "https://us.i.posthog.com"},
          {"CFBundleShortVersionString", "1.2.3-beta_4"},
          {"CFBundleVersion", "456"}};
}

// Deliveries are independent and may overlap: their order is not kept.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  // Works on its own copy and keeps duplicates, so comparing two sorted lists still checks how
  // often a line or body occurs.
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool isLowerCaseUUID(const std::string& text) {
  static const std::string shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The shape decides what is allowed at a position: a dash where it has a dash, otherwise a
    // digit or `a` to `f`. Upper-case hex is refused.
    if (shape[i] == '-' ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class ProductAnalyticsTest : public test::LoopbackTest {
 protected:
  ProductAnalyticsTest() {
    // The stores outlive a test when several run in one process.
    for (auto* store : {&defaults_, &legacy_}) {
      for (const char* key : {ProductUsageAnalyticsPreference::kEnabledKey, ProductUsageAnalyticsPreference::kAnonymousIDKey,
                              ProductUsageAnalyticsPreference::kLastShellSessionKey}) {
        store->remove(key);
      }
    }
  }
  // Construction has an effect on the stores: on the production channel it carries over a legacy
  // opt-out. Tests that depend on stored values must set them before calling this.
  std::unique_ptr<ProductUsageAnalyticsReporter> reporter(platform::PlistDictionary info = productionInfo(),
                                                          bool smoke = false) {
    return std::make_unique<ProductUsageAnalyticsReporter>(
        defaults_, std::make_shared<HTTPSProductUsageAnalyticsTransport>(service_.origin()), std::move(info),
        &legacy_, smoke);
  }
  // Runs the main loop until `count` outcome lines were logged.
  bool outcomes(std::size_t count) {
    // Waits for at least `count`, so an extra delivery does not make it fail; tests compare the
    // lines or count the requests afterwards to catch one.
    return loop().runUntil([&] { return outcomeLines().size() >= count; });
  }
  std::vector<std::string> outcomeLines() {
    std::vector<std::string> lines;
    for (auto& line : diagnostics.messages("[ProductAnalytics] event=")) {
      // Skipped events never became a delivery, so they are left out and `outcomes()` counts
      // finished deliveries alone.
      if (line.find("outcome=skipped") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Read from the store at the time of the call, and empty while no id exists. After an opt-out
  // and a new opt-in it gives the new id, so expected bodies must be built before the id changes.
  std::string distinctID() { return defaults_.string(ProductUsageAnalyticsPreference::kAnonymousIDKey).value_or(""); }
  // Builds the exact text, with keys in alphabetical order. `extra` starts with a comma and has to
  // continue that order after `channel`, for instance `duration_bucket` before
  // `word_count_bucket`.
  std::string body(const std::string& event, const std::string& extra) {
    return R"({"api_key":")" + kToken + R"(","distinct_id":")" + distinctID() + R"(","event":")" + event +
           R"(","properties":{"$geoip_disable":true,"$process_person_profile":false,"app_version":"1.2.3-beta_4",)"
           R"("build_number":"456","channel":"production")" +
           extra + "}}";
  }

  test::AnalyticsService service_{authority, kToken};
  // Both suites are shared within the process and not owned by the fixture, which is why the
  // constructor clears their keys.
  platform::UserDefaults& defaults_ = platform::UserDefaults::suite("com.rirerezudu.test.analytics");
  platform::UserDefaults& legacy_ = platform::UserDefaults::suite("com.rirerezudu.test.analytics-legacy");
};

TEST_F(ProductAnalyticsTest, ADictationSendsItsStartAndCompletionWithExactBodies) {
  auto analytics = reporter();
  analytics->startDictation(1000.0);
  analytics->startDictation(1005.0);  // still open: keeps the first start
  // The elapsed time counts from 1000.0 and is 2.999 s, just under the 3 s boundary, while 5 words
  // is the upper end of the first word bucket.
  analytics->completeDictation(5, 1002.999);
  // Deliveries finish while the main loop runs, so the bodies and log lines can be compared only
  // after both outcomes were logged.
  ASSERT_TRUE(outcomes(2));

  EXPECT_TRUE(isLowerCaseUUID(distinctID())) << distinctID();
  // Two bodies for three calls: the repeated start neither sends an event nor replaces the open
  // dictation.
  EXPECT_EQ(sorted(service_.acceptedBodies()),
            sorted({body("dictation started", ""),
                    body("dictation completed", R"(,"duration_bucket":"under_3s","word_count_bucket":"1_to_5")")}));
  for (const HTTPSTestRequest& request : service_.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/i/v0/e/");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_FALSE(request.header("cookie"));
  }
  EXPECT_EQ(sorted(outcomeLines()), sorted({
                                        "[ProductAnalytics] event=dictation_started outcome=accepted",
                                        "[ProductAnalytics] event=dictation_completed outcome=accepted",
                                    }));
  // The dictation is closed: a second completion sends nothing.
  analytics->completeDictation(5, 1003.0);
  EXPECT_EQ(diagnostics.messages("[ProductAnalytics] event=dictation_completed outcome=skipped"),
            std::vector<std::string>{"[ProductAnalytics] event=dictation_completed outcome=skipped reason=no_active_dictation"});
  // Gives a wrongly sent event the chance to reach the service before the requests are counted.
  loop().runUntilIdle();
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(ProductAnalyticsTest, FailuresCarryTheirStageAndEachReplyIsLoggedByItsClass) {
  auto analytics = reporter();
  analytics->startDictation(0.0);
  // The unknown stage is not passed on: the body carries `audio_or_transcription` in its place.
  // Ten seconds falls into `10_to_30s`, since a bucket includes its lower bound.
  analytics->failDictation("return_dispatch", 10.0);  // not an allowed stage
  analytics->startDictation(20.0);
  // 80.0 minus 20.0 is exactly 60 s, which already counts as `over_60s`.
  analytics->failDictation("paste_unsafe", 80.0);
  analytics->startDictation(100.0);
  // A discard closes the dictation as well and sends a duration of 31 s, but it has neither a
  // failure stage nor a word count.
  analytics->discardDictation(131.0);
  // Three dictations with a start and an end each give six deliveries.
  ASSERT_TRUE(outcomes(6));
  EXPECT_EQ(sorted(service_.acceptedBodies()),
            sorted({
                body("dictation started", ""),
                body("dictation failed", R"(,"duration_bucket":"10_to_30s","failure_stage":"audio_or_transcription")"),
                body("dictation started", ""),
                body("dictation failed", R"(,"duration_bucket":"over_60s","failure_stage":"paste_unsafe")"),
                body("dictation started", ""),
                body("dictation discarded", R"(,"duration_bucket":"30_to_60s")"),
            }));

  // Refusals and a dropped connection are logged, never retried; a redirect
  // is followed, here to a port nobody listens on.
  service_.script([](const HTTPSTestRequest& request) -> std::optional<HTTPSTestReply> {
    // The reply is chosen by the event name in the body, so one script covers a server error, a
    // dropped connection and the redirect.
    const auto event = nlohmann::json::parse(request.body)["event"].get<std::string>();
    if (event == "app opened") return HTTPSTestReply::with(500, "{}");
    if (event == "onboarding completed") return HTTPSTestReply::drop();
    return HTTPSTestReply::with(302, "", {{"Location", "https://127.0.0.1:1/i/v0/e/"}});
  });
  analytics->captureAppOpened("shell-1");
  // Waiting for each outcome before the next event fixes the order of the last three lines, which
  // is why they are compared below without sorting.
  ASSERT_TRUE(outcomes(7));
  analytics->capture(ProductUsageEvent::onboardingCompleted);
  ASSERT_TRUE(outcomes(8));
  analytics->startDictation(200.0);
  ASSERT_TRUE(outcomes(9));
  const auto lines = outcomeLines();
  // Skips the six lines of the first half of the test.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
            (std::vector<std::string>{
                "[ProductAnalytics] event=app_opened outcome=http_500",
                "[ProductAnalytics] event=onboarding_completed outcome=network_failed",
                "[ProductAnalytics] event=dictation_started outcome=network_failed",
            }));
  // Six earlier requests and one for each of the three failures. A retry would raise the count;
  // the redirect does not, because its target is not this service.
  EXPECT_EQ(service_.requests().size(), 9u);
}

TEST_F(ProductAnalyticsTest, RedirectsAreFollowedAsTheURLLoadingSystemDoesByDefault) {
  struct Case {
    const char* name;
    int status;
    std::string location;
    const char* outcome;
    const char* followedMethod;  // of the request that reached /moved, if any
    // Counts the first request too, so giving up after 16 redirects means 17 requests.
    std::size_t requests;
  };
  const Case cases[] = {
      {"307 repeats the POST", 307, "/moved", "accepted", "POST", 2},
      {"308 repeats the POST", 308, "/moved", "accepted", "POST", 2},
      {"302 after a POST asks again with GET", 302, "/moved", "accepted", "GET", 2},
      {"303 asks again with GET", 303, "/moved", "accepted", "GET", 2},
      {"a redirect to itself gives up after 16", 307, "/i/v0/e/", "network_failed", nullptr, 17},
      {"a redirect without a location is the reply", 302, "", "http_302", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides nothing from the fixture's service but counts on its own: a new instance per case
    // starts without requests, so the totals in the table are exact.
    test::AnalyticsService service{authority, kToken};
    test::CapturedDiagnostics log;
    service.script([&c](const HTTPSTestRequest& request) -> std::optional<HTTPSTestReply> {
      // Checked first, so a followed redirect ends here with 200. In the case that redirects to
      // itself the target never becomes `/moved`, and the redirect is answered again each time.
      if (request.target == "/moved") return HTTPSTestReply::with(200, "{}");
      if (c.location.empty()) return HTTPSTestReply::with(c.status, "");
      return HTTPSTestReply::with(c.status, "", {{"Location", c.location}});
    });
    ProductUsageAnalyticsReporter analytics(
        defaults_, std::make_shared<HTTPSProductUsageAnalyticsTransport>(service.origin()), productionInfo(),
        &legacy_, false);
    analytics.capture(ProductUsageEvent::onboardingCompleted);
    // Waits for the logged outcome and not for a request, because the outcome comes after the last
    // redirect has been followed or given up.
    ASSERT_TRUE(loop().runUntil([&] { return !log.messages("[ProductAnalytics] event=onboarding_completed").empty(); }));
    EXPECT_EQ(log.messages("[ProductAnalytics] event=onboarding_completed"),
              std::vector<std::string>{std::string("[ProductAnalytics] event=onboarding_completed outcome=") + c.outcome});
    const auto requests = service.requests();
    EXPECT_EQ(requests.size(), c.requests);
    if (c.followedMethod) {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].target, "/moved");
      EXPECT_EQ(requests[1].method, c.followedMethod);
      // A repeated POST must carry the same body again, while a redirect that turns into a GET
      // sends an empty one.
      EXPECT_EQ(requests[1].body, std::string(c.followedMethod) == "POST" ? requests[0].body : "");
    }
  }
}

// The capture path goes after the host's own path and before any query it
// carries, as a path component is appended to a URL.
TEST_F(ProductAnalyticsTest, TheCapturePathIsAppendedToTheHostsPath) {
  // The rows show that a trailing slash is not doubled, that the host's name may be in upper case,
  // and that a query stays behind the appended path: `/ingest/?team=7` becomes
  // `/ingest/i/v0/e/?team=7`.
  const struct {
    const char* host;
    const char* target;
  } cases[] = {
      {"https://us.i.posthog.com", "/i/v0/e/"},
      {"https://us.i.posthog.com/", "/i/v0/e/"},
      {"https://EU.I.POSTHOG.COM/ingest", "/ingest/i/v0/e/"},
      {"https://us.i.posthog.com/ingest/?team=7", "/ingest/i/v0/e/?team=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    test::AnalyticsService service{authority, kToken};
    test::CapturedDiagnostics log;
    // Answers 200 whatever the target is, so the altered paths do not affect the outcome.
    service.script([](const HTTPSTestRequest&) { return std::optional(HTTPSTestReply::with(200, "{}")); });
    auto info = productionInfo();
    // Names the public host, yet the request goes to the loopback origin. What carries over from
    // this value is its path and query, and that is what the target shows.
    info["RirerezuduPostHogHost"] = std::string(c.host);
    ProductUsageAnalyticsReporter analytics(
        defaults_, std::make_shared<HTTPSProductUsageAnalyticsTransport>(service.origin()), info, &legacy_, false);
    analytics.capture(ProductUsageEvent::onboardingCompleted);
    ASSERT_TRUE(loop().runUntil([&] { return !log.messages("[ProductAnalytics] event=onboarding_completed").empty(); }));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
  }
}

TEST_F(ProductAnalyticsTest, NothingLeavesAfterAnOptOutAndAnOutcomeInFlightIsNotLogged) {
  auto analytics = reporter();
  analytics->capture(ProductUsageEvent::onboardingCompleted);
  ASSERT_TRUE(outcomes(1));
  // Has to be read now, since opting out deletes the id from the store.
  const std::string firstID = distinctID();

  // A delivery the service holds while the user opts out.
  service_.script([](const HTTPSTestRequest&) -> std::optional<HTTPSTestReply> { return HTTPSTestReply::silence(); });
  analytics->startDictation(50.0);
  // Waits for the request itself, because a service that stays silent produces no outcome to wait
  // for.
  ASSERT_TRUE(loop().runUntil([&] { return service_.requests().size() >= 2; }));
  // Opting out drops the open dictation and the anonymous id, and stores an explicit false instead
  // of removing the setting. A stored value also keeps a legacy setting from being considered
  // later.
  analytics->setEnabled(false);
  EXPECT_FALSE(analytics->dictationStartedAt());
  EXPECT_EQ(defaults_.object(ProductUsageAnalyticsPreference::kAnonymousIDKey), std::nullopt);
  EXPECT_EQ(defaults_.object(ProductUsageAnalyticsPreference::kEnabledKey), platform::PlistValue(false));

  // Takes the silence away, so an event that wrongly left now would not be hidden behind a held
  // reply.
  service_.script({});
  analytics->captureAppOpened("shell-2");
  analytics->capture(ProductUsageEvent::onboardingCompleted);
  analytics->startDictation(60.0);
  analytics->completeDictation(3, 61.0);
  advance(std::chrono::seconds(6));  // the held delivery times out
  loop().runUntilIdle();
  // The two requests are the first event and the held one; none of the four calls made after the
  // opt-out added another.
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(outcomeLines(), std::vector<std::string>{"[ProductAnalytics] event=onboarding_completed outcome=accepted"});
  // The completion is skipped as `disabled` and not as `no_active_dictation`, although no
  // dictation is open, so the preference is looked at first. The held start has no outcome line at
  // all.
  EXPECT_EQ(diagnostics.messages("[ProductAnalytics] "),
            (std::vector<std::string>{
                "[ProductAnalytics] event=onboarding_completed outcome=accepted",
                "[ProductAnalytics] preference=disabled configured=true",
                "[ProductAnalytics] event=app_opened outcome=skipped reason=disabled",
                "[ProductAnalytics] event=onboarding_completed outcome=skipped reason=disabled",
                "[ProductAnalytics] event=dictation_started outcome=skipped reason=disabled",
                "[ProductAnalytics] event=dictation_completed outcome=skipped reason=disabled",
            }));

  // Opting in again makes a new anonymous id.
  analytics->setEnabled(true);
  analytics->capture(ProductUsageEvent::onboardingCompleted);
  // Two outcomes in total: the one from before the opt-out and this one. The held delivery never
  // logged its own.
  ASSERT_TRUE(outcomes(2));
  EXPECT_TRUE(isLowerCaseUUID(distinctID()));
  EXPECT_NE(distinctID(), firstID);
  EXPECT_EQ(service_.acceptedBodies().size(), 2u);
}

TEST_F(ProductAnalyticsTest, AnExplicitLegacyOptOutIsCarriedOverOnceAndSilencesTheReporter) {
  using Value = std::optional<platform::PlistValue>;
  struct Case {
    const char* name;
    // A migration needs a stored boolean false. The text "false", a true and a missing value do
    // not count as an opt-out.
    Value legacy;
    // A value already present wins over the legacy one, even when it says the opposite.
    Value current;
    bool migrates;
  };
  const Case cases[] = {
      {"legacy false, nothing current", platform::PlistValue(false), std::nullopt, true},
      {"legacy true", platform::PlistValue(true), std::nullopt, false},
      {"legacy text", platform::PlistValue("false"), std::nullopt, false},
      {"current value present", platform::PlistValue(false), platform::PlistValue(true), false},
      {"no legacy value", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind, including a false that its migration may have
    // written.
    for (auto* store : {&defaults_, &legacy_}) {
      store->remove(ProductUsageAnalyticsPreference::kEnabledKey);
      store->remove(ProductUsageAnalyticsPreference::kAnonymousIDKey);
    }
    if (c.legacy) legacy_.set(ProductUsageAnalyticsPreference::kEnabledKey, *c.legacy);
    if (c.current) defaults_.set(ProductUsageAnalyticsPreference::kEnabledKey, *c.current);
    // Gives the migration an id to delete, so the check below can tell a removed id from one that
    // never existed.
    defaults_.set(ProductUsageAnalyticsPreference::kAnonymousIDKey, platform::PlistValue("kept-id"));
    // Taken after the row's values are in place, so a row without a migration must leave the
    // setting exactly as it was, absent included.
    const Value before = defaults_.object(ProductUsageAnalyticsPreference::kEnabledKey);

    EXPECT_EQ(ProductUsageAnalyticsPreference::migrateExplicitLegacyOptOut(defaults_, &legacy_), c.migrates);
    EXPECT_EQ(defaults_.object(ProductUsageAnalyticsPreference::kEnabledKey),
              c.migrates ? Value(platform::PlistValue(false)) : before);
    // Carrying over the opt-out also deletes the anonymous id; without a migration the id stays.
    EXPECT_EQ(defaults_.object(ProductUsageAnalyticsPreference::kAnonymousIDKey).has_value(), !c.migrates);
  }
  // Having no legacy store is allowed and means there is nothing to migrate.
  EXPECT_FALSE(ProductUsageAnalyticsPreference::migrateExplicitLegacyOptOut(defaults_, nullptr));

  // Creation on the production channel migrates; nothing is sent after.
  for (auto* store : {&defaults_, &legacy_}) store->remove(ProductUsageAnalyticsPreference::kEnabledKey);
  legacy_.set(ProductUsageAnalyticsPreference::kEnabledKey, platform::PlistValue(false));
  auto analytics = reporter();
  EXPECT_FALSE(ProductUsageAnalyticsPreference::isEnabled(defaults_));
  analytics->captureAppOpened("shell-3");
  loop().runUntilIdle();
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(diagnostics.messages("[ProductAnalytics] event=app_opened"),
            std::vector<std::string>{"[ProductAnalytics] event=app_opened outcome=skipped reason=disabled"});
}

TEST_F(ProductAnalyticsTest, AppOpenedOncePerShellSessionAndTheCanaryChannelSendsOnlyItsSmokeEvent) {
  {
    auto analytics = reporter();
    // A missing session and an empty one are treated alike: the event is skipped, because there is
    // nothing to tell a new session from a restart.
    analytics->captureAppOpened(std::nullopt);
    analytics->captureAppOpened("");
    analytics->captureAppOpened("shell-4");
    // The outcome is awaited while the reporter still exists; the block then destroys it to stand
    // in for a helper that ended.
    ASSERT_TRUE(outcomes(1));
  }
  // A restarted helper in the same desktop-app session.
  auto restarted = reporter();
  // The new reporter knows nothing from memory, so it must recognise `shell-4` from the settings
  // store that both reporters share.
  restarted->captureAppOpened("shell-4");
  EXPECT_EQ(diagnostics.messages("[ProductAnalytics] event=app_opened"),
            (std::vector<std::string>{
                "[ProductAnalytics] event=app_opened outcome=skipped reason=missing_shell_session",
                "[ProductAnalytics] event=app_opened outcome=skipped reason=missing_shell_session",
                "[ProductAnalytics] event=app_opened outcome=accepted",
                "[ProductAnalytics] event=app_opened outcome=skipped reason=helper_restart",
            }));

  auto canary = reporter(productionInfo("update-canary-qa"), true);
  // Ordinary events are held back on this channel, so this call leaves no request and a
  // `canary_isolation` line in the log.
  canary->startDictation(1.0);
  // Empty until the callback runs, which keeps "not answered yet" apart from a refusal.
  std::optional<bool> accepted;
  canary->captureReleaseCanary([&](bool answer) { accepted = answer; });
  ASSERT_TRUE(loop().runUntil([&] { return accepted.has_value(); }));
  EXPECT_TRUE(*accepted);
  auto bodies = service_.acceptedBodies();
  // One body from the app-opened event above and one from the canary. The first was awaited before
  // the second was sent, so the index is reliable.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(bodies[1])["event"], "rirerezudu release canary");
  // Compared as parsed JSON, so the order of keys does not matter here. The two buckets are
  // present even though no dictation was measured.
  EXPECT_EQ(nlohmann::json::parse(bodies[1])["properties"],
            nlohmann::json::parse(R"({"$geoip_disable":true,"$process_person_profile":false,"app_version":"1.2.3-beta_4",)"
                                  R"("build_number":"456","channel":"update-canary-qa","duration_bucket":"under_3s",)"
                                  R"("word_count_bucket":"1_to_5"})"));
  EXPECT_EQ(diagnostics.messages("[ProductAnalytics] event=dictation_started"),
            std::vector<std::string>{"[ProductAnalytics] event=dictation_started outcome=skipped reason=canary_isolation"});

  // Without the smoke switch the canary channel has no configuration; on
  // production there is no smoke event.
  for (auto [channel, smoke] : {std::pair{"update-canary-qa", false}, std::pair{"production", true}}) {
    auto quiet = reporter(productionInfo(channel), smoke);
    std::optional<bool> answer;
    quiet->captureReleaseCanary([&](bool a) { answer = a; });
    ASSERT_TRUE(loop().runUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer) << channel;
  }
  // Still the two accepted requests: neither of the refused canaries reached the service.
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST(ProductAnalyticsBuckets, DurationsAndWordCountsBecomeCoarseBuckets) {
  auto& defaults = platform::UserDefaults::suite("com.rirerezudu.test.analytics-buckets");
  // The settings name a development channel and carry no token or host. The buckets can still be
  // read, because a dictation is opened and closed locally and `terminalProperties` hands back its
  // result without a delivery.
  ProductUsageAnalyticsReporter analytics(defaults, std::make_shared<HTTPSProductUsageAnalyticsTransport>(),
                                          {{"RirerezuduBuildChannel", "development"}}, nullptr, false);
  struct Case {
    double seconds;
    // Without a word count the word bucket is left out entirely, not filled with a default.
    std::optional<int> words;
    ProductUsageProperties expected;
  };
  // Durations include their lower bound: 2.999 s is `under_3s` and 3.0 s is `3_to_10s`. Word
  // counts include their upper bound: 5, 20 and 50 stay in the lower bucket and 6, 21 and 51 move
  // up. A negative duration and zero words fall into the lowest buckets.
  const Case cases[] = {
      {2.999, 5, {{"duration_bucket", "under_3s"}, {"word_count_bucket", "1_to_5"}}},
      {-4.0, 0, {{"duration_bucket", "under_3s"}, {"word_count_bucket", "1_to_5"}}},
      {3.0, 6, {{"duration_bucket", "3_to_10s"}, {"word_count_bucket", "6_to_20"}}},
      {10.0, 21, {{"duration_bucket", "10_to_30s"}, {"word_count_bucket", "21_to_50"}}},
      {29.9999, 20, {{"duration_bucket", "10_to_30s"}, {"word_count_bucket", "6_to_20"}}},
      {30.0, 50, {{"duration_bucket", "30_to_60s"}, {"word_count_bucket", "21_to_50"}}},
      {60.0, 51, {{"duration_bucket", "over_60s"}, {"word_count_bucket", "over_50"}}},
      {5.0, std::nullopt, {{"duration_bucket", "3_to_10s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    analytics.startDictation(500.0);
    // Reading the properties closes the dictation, so the second call has nothing to report. That
    // also leaves the reporter ready for the next row's start.
    EXPECT_EQ(analytics.terminalProperties(c.words, 500.0 + c.seconds), c.expected);
    EXPECT_FALSE(analytics.terminalProperties(c.words, 600.0));  // closed
  }
}

TEST(ProductAnalyticsPolicy, OnlyAllowedKeysTypesAndValuesPass) {
  // Six entries are dropped for different reasons: a known flag with the wrong value, a version
  // with a space and brackets, a channel that is not allowed, a bucket given as a number, and two
  // unknown keys. One of those keys merely begins like an allowed one, so names must match in
  // full.
  const ProductUsageProperties given{
      {"$geoip_disable", true},         {"$process_person_profile", true}, {"app_version", "1.2.3 (45)"},
      {"build_number", "1.2.3-beta_4"}, {"channel", "development"},        {"duration_bucket", int64_t{3}},
      {"word_count_bucket", "6_to_20"}, {"failure_stage", "paste_unsafe"},  {"email", "ada@example.com"},
      {"failure_stage_extra", "x"}};
  EXPECT_EQ(ProductUsageAnalyticsPolicy::safeProperties(given),
            (ProductUsageProperties{{"$geoip_disable", true},
                                    {"build_number", "1.2.3-beta_4"},
                                    {"word_count_bucket", "6_to_20"},
                                    {"failure_stage", "paste_unsafe"}}));
  struct Case {
    std::string text;
    bool bounded;
  };
  // The length limit lies between 64 and 65 characters for plain digits, and an empty text is
  // refused. Letters and digits outside ASCII pass, as in the sample with an accented letter and a
  // subscript three, but a lone lead byte is not valid UTF-8 and fails.
  const Case cases[] = {{"1.2.3-beta_4", true},         {"1.2.3 (45)", false},  {std::string(64, '7'), true},
                        {std::string(65, '7'), false},  {"", false},            {"v\xC3\xA9rsion\xE2\x82\x83", true},
                        {"1/2", false},                 {"\xC3", false}};
  for (const auto& c : cases) EXPECT_EQ(ProductUsageAnalyticsPolicy::isBoundedReleaseIdentifier(c.text), c.bounded) << c.text;
}

TEST(ProductAnalyticsConfiguration, OnlyTheServiceHostsOverHTTPSWithAProjectToken) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> host;
    bool configured;
  };
  // The accepted token is 12 bytes long and one byte less is refused, as is another prefix. The
  // host's name is compared without regard to case and may carry a path, but plain HTTP and other
  // hosts under the same domain are turned down.
  const Case cases[] = {
      {"phc_12345678", "https://us.i.posthog.com", true},
      {"phc_12345678", "https://EU.I.POSTHOG.COM/any/path", true},
      {"phc_1234567", "https://us.i.posthog.com", false},   // 11 bytes
      {"xyz_12345678", "https://us.i.posthog.com", false},  // prefix
      {"phc_12345678", "http://us.i.posthog.com", false},
      {"phc_12345678", "https://app.posthog.com", false},
      {"phc_12345678", "not a url", false},
      {std::nullopt, "https://us.i.posthog.com", false},
      {"phc_12345678", std::nullopt, false},
  };
  for (const auto& c : cases) {
    platform::PlistDictionary info;
    // The key is added only when the row has a value, so an absent entry is tested as truly
    // missing and not as an empty string.
    if (c.token) info["RirerezuduPostHogProjectToken"] = *c.token;
    if (c.host) info["RirerezuduPostHogHost"] = *c.host;
    EXPECT_EQ(ProductUsageAnalyticsConfiguration::configured(info).has_value(), c.configured)
        << c.token.value_or("-") << " " << c.host.value_or("-");
  }
  // A token of another type counts as missing.
  EXPECT_FALSE(ProductUsageAnalyticsConfiguration::configured(
      {{"RirerezuduPostHogProjectToken", int64_t{1}}, {"RirerezuduPostHogHost", "https://us.i.posthog.com"}}));
}

}  // namespace
}  // namespace rz
