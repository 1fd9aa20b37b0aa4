/*
 * Checks how a hint's showings are remembered for each application. A claim reserves the hint in
 * memory; a release gives it back, while a completion or a familiarity record turns it into a
 * date, stored in the settings when the application has a bundle identifier. Later claims weigh
 * that date and the last confirmed dictation against the wall clock to decide whether the hint may
 * show again. The fixture gives each test a settings domain of its own and a clock moved by hand,
 * and a second store on the same domain stands for a new process.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/settings_store.h"
#include "support/renames_into.h"
#include "ui/controls/CursorMessagePresentationMemory.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Eligibility = CursorMessagePresentationEligibility;
using Kind = CursorMessageIdentityKind;
using Keys = CursorMessagePresentationKeys;
using Claim = CursorMessageApplicationPresentationClaim;

const CursorMessage kHint{"Double tap with one finger", "dictation_one_finger_double_tap"};
constexpr double kHour = 3600;

// A plain "\0" literal would convert to an empty string, since the conversion stops at the first
// NUL, and the separator would vanish from the tokens.
std::string nul() { return std::string(1, '\0'); }

// One store on a settings domain of its own, with the wall clock at a fixed
// date that the test moves.
class CursorMessageMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    static int domains = 0;
    defaults_ = &platform::UserDefaults::suite("com.rirerezudu.test.cursor-memory-" + std::to_string(++domains));
    // The domain number starts again at 1 in every run, so a name can come back with values an
    // earlier run left behind. Clearing the keys gives each test an empty start.
    for (auto key : {Keys::kPresentationDates, Keys::kLastCompletedPresentationDate, Keys::kDictationActivityDates,
                     Keys::kLegacyPresentationReceipts}) {
      defaults_->remove(key);
    }
    time_.setWallTime(platform::WallTime(std::chrono::seconds(1'800'000'000)));
    // The store gets the clock itself and not a time, so later moves of the wall clock reach it
    // without building it again.
    store_ = CursorMessageApplicationPresentationStore::makeStandard(*defaults_, time_.clock());
  }

  // This is more than a query: a successful claim stays pending in the store and blocks the next
  // one for the same application until it is released or recorded.
  Claim claim(std::optional<std::string> bundle, std::optional<int32_t> pid = std::nullopt) {
    return store_->claimFirstPresentation(kHint, bundle, pid);
  }
  // The application's date is written only if a claim for it is pending. Without one, this starts
  // the global cooldown and nothing else.
  void complete(std::optional<std::string> bundle, std::optional<int32_t> pid = std::nullopt) {
    store_->recordCompletedPresentation(kHint, bundle, pid);
  }
  void moveWallClock(double seconds) {
    time_.setWallTime(time_.clock().wallNow() +
                      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  }
  // Stored dates are in these reference date seconds, so the tests can compare entries with this
  // value directly.
  double now() const { return time_.clock().referenceDateSeconds(); }
  // A missing key and a value of another type both come back as an empty dictionary, so an empty
  // result alone does not prove that the key is absent.
  platform::PlistDictionary dictionary(const char* key) const {
    auto value = defaults_->object(key);
    if (!value || !value->get<platform::PlistDictionary>()) return {};
    return *value->get<platform::PlistDictionary>();
  }
  // The identifier must already be trimmed and in lower case, because this helper does not
  // normalize it as the store does.
  static std::string presentationToken(const std::string& bundle) {
    return cursorMessageOpaqueToken(kHint.diagnosticID + nul() + bundle);
  }

  platform::VirtualScheduler time_;
  platform::UserDefaults* defaults_ = nullptr;
  std::shared_ptr<CursorMessageApplicationPresentationStore> store_;
};

// The digests serve as dictionary keys in the settings, so another algorithm or upper-case digits
// would cut the store off from every date already saved.
TEST(CursorMessageToken, IsTheLowerCaseHexSHA256OfTheText) {
  EXPECT_EQ(cursorMessageOpaqueToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cursorMessageOpaqueToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(CursorMessageMemoryTest, IdentityFollowsTheNormalizedBundleIdentifierElseTheProcess) {
  struct Row {
    std::optional<std::string> bundle;
    std::optional<int32_t> pid;
    Kind kind;
  };
  // An identifier of white space alone counts as none, so the second row falls back to the process
  // and the third, with no process either, to the unidentified session. A usable identifier wins
  // even when a process is given.
  const Row rows[] = {
      {"com.example.Editor", 42, Kind::bundleIdentifier},
      {"   ", 42, Kind::processSession},
      {"\n\t", std::nullopt, Kind::unidentifiedSession},
      {std::nullopt, 7, Kind::processSession},
      {std::nullopt, std::nullopt, Kind::unidentifiedSession},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bundle.value_or("<none>"));
    EXPECT_EQ(claim(row.bundle, row.pid).identityKind, row.kind);
  }
  EXPECT_STREQ(rawText(Kind::bundleIdentifier), "bundle_identifier");
  EXPECT_STREQ(rawText(Kind::processSession), "process_session");
  EXPECT_STREQ(rawText(Kind::unidentifiedSession), "unidentified_session");

  // Case and surrounding white space do not make another application.
  ASSERT_TRUE(claim(" COM.Example.Writer\n").claimed);
  EXPECT_EQ(claim("com.example.writer").eligibility, Eligibility::alreadyPresented);
  // A third spelling completes the claim made under the first. Since a date is written only for a
  // pending claim, the entry found below proves that all of them lead to one token.
  complete("com.example.WRITER");
  EXPECT_EQ(dictionary(Keys::kPresentationDates).count(presentationToken("com.example.writer")), 1u)
      << "the key is the digest of the message id, NUL and the normalized identifier";
}

TEST_F(CursorMessageMemoryTest, ClaimsReleasesAndCompletionsOfOneApplication) {
  const std::string editor = "com.example.editor";
  auto first = claim(editor);
  // The two empty fields are the seconds since the last activity and the seconds still to wait.
  // They stay empty as long as no date is known.
  EXPECT_EQ(first, (Claim{true, Kind::bundleIdentifier, Eligibility::firstPresentation, {}, {}}));
  EXPECT_EQ(claim(editor), (Claim{false, Kind::bundleIdentifier, Eligibility::alreadyPresented, {}, {}}))
      << "a pending claim blocks a second one";
  EXPECT_TRUE(dictionary(Keys::kPresentationDates).empty()) << "a claim writes nothing";

  EXPECT_TRUE(store_->releaseIncompletePresentation(kHint, editor, 1));
  // The first release used up the claim, so there is nothing left to give back and the answer is
  // false.
  EXPECT_FALSE(store_->releaseIncompletePresentation(kHint, editor, 1));
  // This claim is also the one that the completion below needs. Without it no date would be stored
  // for the application.
  EXPECT_EQ(claim(editor).eligibility, Eligibility::firstPresentation) << "an interrupted hint may show again";

  complete(editor);
  const double completedAt = now();
  const auto completedWall = time_.clock().wallNow();
  EXPECT_EQ(dictionary(Keys::kPresentationDates).at(presentationToken(editor)), platform::PlistValue(completedAt));
  ASSERT_TRUE(defaults_->date(Keys::kLastCompletedPresentationDate));

  struct Step {
    const char* what;
    std::chrono::seconds afterCompletion;
    Claim expected;
  };
  // The waiting time is 48 hours. After 47 hours one is left, and at exactly 48 the hint is due
  // again, so the boundary itself counts as elapsed.
  const Step steps[] = {
      {"47 hours later", 47h, {false, Kind::bundleIdentifier, Eligibility::alreadyPresented, 47 * kHour, 1 * kHour}},
      {"48 hours later", 48h, {true, Kind::bundleIdentifier, Eligibility::inactivityRefresh, 48 * kHour, {}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step is set from the time of completion and not from the step before, so the 47 and 48
    // hours do not add up.
    time_.setWallTime(completedWall + step.afterCompletion);
    EXPECT_EQ(claim(editor), step.expected);
  }
}

TEST_F(CursorMessageMemoryTest, ARecentDictationKeepsTheHintAwayLonger) {
  const std::string editor = "com.example.editor";
  ASSERT_TRUE(claim(editor).claimed);
  complete(editor);
  // The dictation falls 71 hours after the presentation. One hour later the presentation alone,
  // now 72 hours old, would no longer hold the hint back.
  moveWallClock(3 * 24 * kHour - kHour);
  auto use = store_->activityStore().recordConfirmedDictationUse(" Com.Example.Editor", 9);
  EXPECT_EQ(use, (CursorMessageApplicationDictationActivityStore::Use{Kind::bundleIdentifier, std::nullopt}));
  // The key is made from a fixed word in place of a hint's id, so one dictation date per
  // application serves whatever hint is asked about.
  EXPECT_EQ(dictionary(Keys::kDictationActivityDates)
                .count(cursorMessageOpaqueToken("dictation_activity" + nul() + "com.example.editor")),
            1u);
  moveWallClock(kHour);
  // The wait runs from the later of the two dates, here the dictation: 172800 - 3600 = 169200
  // seconds remain.
  EXPECT_EQ(claim(editor), (Claim{false, Kind::bundleIdentifier, Eligibility::alreadyPresented, kHour, 169200}));

  moveWallClock(30);
  use = store_->activityStore().recordConfirmedDictationUse(editor, 9);
  // The result tells the age of the use before this one, an hour and 30 seconds, although the new
  // use has just been recorded.
  EXPECT_EQ(use.previousUseAgeSeconds, kHour + 30);
}

TEST_F(CursorMessageMemoryTest, SessionIdentitiesAreRememberedForTheProcessOnly) {
  auto first = claim(std::nullopt, 501);
  EXPECT_EQ(first, (Claim{true, Kind::processSession, Eligibility::firstPresentation, {}, {}}));
  moveWallClock(100);
  // A session claim is dated as soon as it is made, without any completion, so the second attempt
  // already reports an age of 100 seconds. A pending claim on a bundle identifier leaves both
  // fields empty.
  EXPECT_EQ(claim(std::nullopt, 501),
            (Claim{false, Kind::processSession, Eligibility::alreadyPresented, 100, Keys::kInactivityWindowSeconds - 100}));
  EXPECT_EQ(claim(std::nullopt, 502).eligibility, Eligibility::firstPresentation) << "another process";
  EXPECT_EQ(claim(std::nullopt, std::nullopt).identityKind, Kind::unidentifiedSession);
  // Process numbers mean nothing to a later process, so none of these claims may reach the
  // settings.
  EXPECT_TRUE(dictionary(Keys::kPresentationDates).empty());

  // A new store (a new process) has forgotten every session.
  auto again = CursorMessageApplicationPresentationStore::makeStandard(*defaults_, time_.clock());
  EXPECT_TRUE(again->claimFirstPresentation(kHint, std::nullopt, 501).claimed);
}

TEST_F(CursorMessageMemoryTest, GlobalCooldownLastsFiveMinutesFromACompletion) {
  EXPECT_FALSE(store_->globalCooldownStatus());
  // No claim comes before this completion, so the cooldown does not depend on one.
  complete("com.example.editor");
  moveWallClock(299);
  ASSERT_TRUE(store_->globalCooldownStatus());
  EXPECT_NEAR(*store_->globalCooldownStatus(), 1, 1e-6);
  moveWallClock(1);
  // At exactly 300 seconds the cooldown is over. Asking for the status is also what removes the
  // stored date, so the check of the key has to come after it.
  EXPECT_FALSE(store_->globalCooldownStatus());
  EXPECT_FALSE(defaults_->object(Keys::kLastCompletedPresentationDate)) << "an expired cooldown is removed";

  // Dated in the future (the clock was set back): removed too.
  complete("com.example.editor");
  moveWallClock(-60);
  // Kept as it is, a date 60 seconds ahead would stretch the cooldown to 360 seconds, so it is
  // dropped instead.
  EXPECT_FALSE(store_->globalCooldownStatus());
  EXPECT_FALSE(defaults_->object(Keys::kLastCompletedPresentationDate));

  // Not a date: ignored and left in place.
  defaults_->set(Keys::kLastCompletedPresentationDate, platform::PlistValue("yesterday"));
  EXPECT_FALSE(store_->globalCooldownStatus());
  EXPECT_EQ(defaults_->string(Keys::kLastCompletedPresentationDate), "yesterday");
}

TEST_F(CursorMessageMemoryTest, AWallClockMovedBackwardsMakesTheApplicationEligibleAgain) {
  const std::string editor = "com.example.editor";
  ASSERT_TRUE(claim(editor).claimed);
  complete(editor);
  store_->activityStore().recordConfirmedDictationUse(editor, std::nullopt);
  moveWallClock(-kHour);

  // The lookup itself deletes the entry, which is why the dictionary is empty right after it.
  EXPECT_FALSE(store_->activityStore().lastConfirmedDictationUse(editor, std::nullopt))
      << "a dictation dated in the future is forgotten";
  EXPECT_TRUE(dictionary(Keys::kDictationActivityDates).empty());
  // Taken as it stands, a presentation dated an hour ahead would make the wait 49 hours instead of
  // 48. The claim succeeds at once instead and reports no age.
  EXPECT_EQ(claim(editor), (Claim{true, Kind::bundleIdentifier, Eligibility::clockCorrectionRefresh, {}, {}}));
  complete(editor);
  EXPECT_EQ(dictionary(Keys::kPresentationDates).at(presentationToken(editor)), platform::PlistValue(now()))
      << "the future date is replaced by the new presentation";
}

TEST_F(CursorMessageMemoryTest, ALegacyReceiptCountsAsAPresentationMadeNow) {
  const std::string editor = "com.example.editor";
  const auto token = presentationToken(editor);
  defaults_->set(Keys::kLegacyPresentationReceipts,
                 platform::PlistValue(platform::PlistArray{"zzz-other", token, "aaa-other"}));

  // A receipt carries no date, so the migration uses the current time: the age is 0 and the whole
  // window is still to come. The claim itself does the migrating, and it is refused.
  EXPECT_EQ(claim(editor), (Claim{false, Kind::bundleIdentifier, Eligibility::alreadyPresented, 0.0,
                                  Keys::kInactivityWindowSeconds}));
  EXPECT_EQ(dictionary(Keys::kPresentationDates).at(token), platform::PlistValue(now()));
  EXPECT_EQ(defaults_->object(Keys::kLegacyPresentationReceipts),
            platform::PlistValue(platform::PlistArray{"aaa-other", "zzz-other"}))
      << "the receipt is taken out and the rest kept, sorted";

  // Only a store under the V5 key migrates.
  const std::string writer = "com.example.writer";
  defaults_->set(Keys::kLegacyPresentationReceipts, platform::PlistValue(platform::PlistArray{presentationToken(writer)}));
  // Only the name of the presentation key differs from the standard store. That is enough for the
  // receipt to be ignored and left where it is.
  CursorMessageApplicationPresentationStore other(*defaults_, "OtherPresentationDates", Keys::kLastCompletedPresentationDate,
                                                  Keys::kDictationActivityDates, time_.clock());
  EXPECT_EQ(other.claimFirstPresentation(kHint, writer, std::nullopt).eligibility, Eligibility::firstPresentation);
  EXPECT_EQ(defaults_->object(Keys::kLegacyPresentationReceipts),
            platform::PlistValue(platform::PlistArray{presentationToken(writer)}));
}

TEST_F(CursorMessageMemoryTest, DamagedStoredValuesReadAsEmpty) {
  const std::string editor = "com.example.editor";
  struct Row {
    const char* what;
    platform::PlistValue stored;
  };
  const Row rows[] = {
      {"a string in place of the dictionary", platform::PlistValue("garbage")},
      {"an array in place of the dictionary", platform::PlistValue(platform::PlistArray{1, 2})},
      {"an entry that is not a number",
       platform::PlistValue(platform::PlistDictionary{{presentationToken(editor), platform::PlistValue("x")}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row needs a new store, because the claim of the row before is still pending in the old
    // one and would block this one whatever the settings hold.
    auto store = CursorMessageApplicationPresentationStore::makeStandard(*defaults_, time_.clock());
    defaults_->set(Keys::kPresentationDates, row.stored);
    // The receipts are damaged as well, a number in place of an array, so the claim has to get
    // past both at once.
    defaults_->set(Keys::kLegacyPresentationReceipts, platform::PlistValue(int64_t{5}));
    defaults_->set(Keys::kDictationActivityDates, row.stored);
    EXPECT_EQ(store->claimFirstPresentation(kHint, editor, std::nullopt).eligibility, Eligibility::firstPresentation);
    EXPECT_FALSE(store->activityStore().lastConfirmedDictationUse(editor, std::nullopt));
  }

  // Entries that are numbers survive a write; the others are dropped by it.
  const auto kept = presentationToken("com.example.kept");
  defaults_->set(Keys::kPresentationDates,
                 platform::PlistValue(platform::PlistDictionary{{kept, platform::PlistValue(int64_t{100})},
                                                                {"broken", platform::PlistValue(true)}}));
  auto store = CursorMessageApplicationPresentationStore::makeStandard(*defaults_, time_.clock());
  ASSERT_TRUE(store->claimFirstPresentation(kHint, editor, std::nullopt).claimed);
  store->recordCompletedPresentation(kHint, editor, std::nullopt);
  const auto dates = dictionary(Keys::kPresentationDates);
  // The two entries are the one kept and the one just completed. The kept integer 100 comes back
  // as the floating-point 100.0, since the whole dictionary is written anew.
  EXPECT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates.at(kept), platform::PlistValue(100.0));
  EXPECT_FALSE(dates.contains("broken"));
}

// The cooldown and the application's date of a completed presentation land
// in one write of the settings file.
TEST_F(CursorMessageMemoryTest, ACompletionIsOneWriteOfTheSettings) {
  const std::string editor = "com.example.editor";
  ASSERT_TRUE(claim(editor).claimed);
  ASSERT_TRUE(defaults_->set("unrelated", 1));  // the file and its folder exist
  // The counter starts only after the write above, so that write is not included. A save replaces
  // the file by a rename, which makes one rename equal to one write.
  test::RenamesInto renames(defaults_->filePath().parent_path());
  complete(editor);
  EXPECT_EQ(renames.count(), 1);
  EXPECT_EQ(dictionary(Keys::kPresentationDates).count(presentationToken(editor)), 1u);
  EXPECT_TRUE(store_->globalCooldownStatus());

  // Without a claim only the cooldown is written, still once.
  moveWallClock(400);
  complete("com.example.other");
  // The count covers what happened since it was last read, so 1 here means one further write and
  // not the one from before.
  EXPECT_EQ(renames.count(), 1);
  EXPECT_EQ(dictionary(Keys::kPresentationDates).size(), 1u);
}

TEST_F(CursorMessageMemoryTest, FamiliarityStoresAClaimWithoutStartingTheCooldown) {
  const std::string editor = "com.example.editor";
  EXPECT_FALSE(store_->recordApplicationFamiliarity(kHint, editor, std::nullopt));
  EXPECT_TRUE(dictionary(Keys::kPresentationDates).empty()) << "nothing claimed, nothing written";

  ASSERT_TRUE(claim(editor).claimed);
  EXPECT_TRUE(store_->recordApplicationFamiliarity(kHint, editor, std::nullopt));
  EXPECT_EQ(dictionary(Keys::kPresentationDates).count(presentationToken(editor)), 1u);
  EXPECT_FALSE(store_->globalCooldownStatus());
  // The first record used up the claim, so a second one finds nothing pending and reports false.
  EXPECT_FALSE(store_->recordApplicationFamiliarity(kHint, editor, std::nullopt));

  ASSERT_TRUE(claim(std::nullopt, 77).claimed);
  EXPECT_TRUE(store_->recordApplicationFamiliarity(kHint, std::nullopt, 77));
}

// A claim nobody reported on keeps blocking the hint for the rest of the
// process, however much time passes; the next process may offer it again.
TEST_F(CursorMessageMemoryTest, AClaimLeftPendingBlocksItsTokenUntilTheProcessEnds) {
  const std::string editor = "com.example.editor";
  ASSERT_TRUE(claim(editor).claimed);
  // The waits add up, and the last goes well beyond the 48-hour window. A pending claim has no
  // date for that window to run from, so it does not expire.
  for (const auto wait : {platform::Duration(1500ms), platform::Duration(10min), platform::Duration(72h)}) {
    time_.advance(wait);
    moveWallClock(std::chrono::duration<double>(wait).count());
    const Claim again = claim(editor);
    EXPECT_FALSE(again.claimed);
    EXPECT_EQ(again.eligibility, Eligibility::alreadyPresented);
    // Empty ages tell a pending claim from a completed one, which would report how long ago it was
    // and how long remains.
    EXPECT_FALSE(again.inactivitySeconds);
    EXPECT_FALSE(again.inactivityRemainingSeconds);
  }
  EXPECT_TRUE(dictionary(Keys::kPresentationDates).empty()) << "a claim writes nothing";
  EXPECT_EQ(claim(" COM.example.EDITOR ").eligibility, Eligibility::alreadyPresented) << "the same token";

  // Another process knows nothing of the claim.
  auto next = CursorMessageApplicationPresentationStore::makeStandard(*defaults_, time_.clock());
  // Pending claims live in the store object and not in the settings, so this claim succeeds while
  // the first store still holds its own.
  EXPECT_EQ(next->claimFirstPresentation(kHint, editor, std::nullopt).eligibility, Eligibility::firstPresentation);

  // A completion arriving late still counts for the claim it reported on.
  complete(editor);
  EXPECT_EQ(dictionary(Keys::kPresentationDates).count(presentationToken(editor)), 1u);
}

}  // namespace
}  // namespace rz
