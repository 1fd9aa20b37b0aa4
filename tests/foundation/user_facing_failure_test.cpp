/*
 * Pins down the text users may see when something fails, and the search for the application that
 * encloses a helper bundle. The sentence table is compared entry by entry with a separate copy
 * kept here, so a change in wording, order or number has to be made in both places. The approval
 * test then feeds arbitrary text through the filter, which returns a table sentence, a table
 * sentence with a well-formed reference, or the caller's fallback. The locator test works on plain
 * path strings.
 */
#include <gtest/gtest.h>

#include <set>

#include "foundation/UserFacingFailure.h"

namespace rz {
namespace {

// Typographic apostrophe U+2019 and em dash U+2014, spelled as UTF-8 bytes so
// the expectation does not depend on how this file is edited.
#define APOS "\xE2\x80\x99"
// Keeping the bytes in a literal of their own also ends the hex escape. Inside one literal, a
// following digit or a letter from a to f would be read as part of the escape.
#define DASH "\xE2\x80\x94"

// The index is the expected position of each sentence, so an insertion in the middle shifts all
// later ones, including positions 32, 38 and 45, which a test below looks up by number.
const char* const kExpectedSentences[] = {
    "Something went wrong. Please try again.",
    "Something went wrong with dictation. Please try again.",
    "We couldn" APOS "t connect. Please check your internet connection and try again.",
    "Dictation isn" APOS "t available right now. Please try again in a little while.",
    "We couldn" APOS "t use your microphone. Check it" APOS "s connected and try again.",
    "That microphone is unavailable. Reconnect it or choose another microphone in Dictation settings.",
    "Allow microphone access in Settings to start dictating.",
    "This Mac does not currently allow Rirerezudu to use a microphone.",
    "Press Allow Microphone again to change this in System Settings.",
    "Quit and reopen Rirerezudu, then press Allow Microphone again.",
    "Close and reopen Rirerezudu once. Your permission has been saved.",
    "Your original dictation is saved in History for review.",
    "Your feedback is still here. Please try again.",
    "Please try again.",
    "This account cannot currently use Rirerezudu.",
    "Your sign-in has expired. Please sign in again.",
    "Please wait a moment before trying to sign in again.",
    "You" APOS "ve reached your temporary usage limit. Please try again later.",
    "The app closed during recording. Retry recovers the saved portion.",
    "We couldn" APOS "t sign you in. Please try again.",
    "Please sign in to Rirerezudu and try again.",
    "We couldn" APOS "t sign you out. Please try again.",
    "Please update Rirerezudu to continue dictating.",
    "The saved recording is no longer available. Start a new dictation.",
    "The last words aren" APOS "t final yet. Your draft is saved in History.",
    "We couldn" APOS "t recover that recording. Please try again.",
    "The saved recording expired after 24 hours and was deleted.",
    "Your recording is saved. Try again when you" APOS "re ready, or choose Discard.",
    "We couldn" APOS "t finish your answer. Please try again.",
    "Couldn" APOS "t return to the editor where dictation started. Your recording is still open.",
    "Trackpad double-tap is temporarily unavailable; Rirerezudu is retrying.",
    "Trackpad input restarted after a device error.",
    "Finishing feedback" DASH "try again in a moment.",
    "Finishing the previous insertion" DASH "try again in a moment.",
    "This recovered item is for review only and can" APOS "t be inserted automatically.",
    "This recovered item contains an uncertain rewrite and can" APOS "t be inserted automatically.",
    "Paste stopped because the original app or window changed. Your transcript is available from the Rirerezudu menu.",
    "Paste could not be confirmed. Your transcript is available from the Rirerezudu menu.",
    "You" APOS "re signed in to Rirerezudu.",
    "You" APOS "re signed out of Rirerezudu.",
    "Paste was requested, but the app did not confirm it. Your transcript is still recoverable.",
    "Send was not pressed because the app did not confirm the paste. Check the text and send it yourself; your transcript is still recoverable.",
    "Text pasted, but the app did not expose confirmation.",
    "Text pasted. Use the website" APOS "s button to submit; your transcript is still recoverable.",
    "Submission was requested but could not be confirmed. Check the website before trying again.",
    "Text pasted" DASH "press Comment to submit.",
    "Finish the current dictation before testing your microphone.",
    "The microphone test is already running.",
    "The microphone check took too long to finish. Please try again.",
    "The text field could not be accessed. Check Accessibility permission in Settings.",
    "That field cannot safely accept dictation. Try a normal editable text field.",
    "The original text field could not be focused, so recording did not start.",
    "The text field changed before recording started. Move back over it and try again.",
    "The original text field is no longer available. Your transcript is ready for recovery.",
    "The text field changed while Paste was finishing. Your transcript is available for recovery.",
    "The words were inserted, but the app did not accept the automatic Send action.",
    "No words were recognized. Use Retry or Discard in the speech bubble.",
    "The last dictation action could not be completed.",
    "Sign in to Rirerezudu, then Retry. Your recording is retained.",
    "Sign in to Rirerezudu again, then Retry. Your recording is retained.",
    "Recovery could not verify the full recording. Retry or Discard.",
};

// Both sizes are asserted before the loop because it uses one index for both tables; with a
// shorter expected array it would read past the end.
TEST(UserFacingFailureTest, TableHasTheSixtyOneSentencesInOrder) {
  const auto& all = UserFacingFailure::allCases();
  ASSERT_EQ(all.size(), 61u);
  ASSERT_EQ(std::size(kExpectedSentences), 61u);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].position(), i);
    EXPECT_EQ(all[i].rawValue(), kExpectedSentences[i]) << "position " << i;
    // Looking a sentence up by its text must lead back to the same entry. This needs distinct
    // sentences, since two equal ones could not both be found, and the set below checks that.
    EXPECT_EQ(UserFacingFailure::fromRawValue(all[i].rawValue()), all[i]);
    // Straight quotes never appear; every sentence is a full sentence.
    EXPECT_EQ(all[i].rawValue().find_first_of("'\""), std::string::npos) << i;
    EXPECT_EQ(all[i].rawValue().back(), '.') << i;
    distinct.insert(all[i].rawValue());
  }
  EXPECT_EQ(distinct.size(), 61u);
  // The named constants are tied to their sentences here, because the loop above only proves what
  // stands at each position.
  EXPECT_EQ(UserFacingFailure(UserFacingFailure::general).rawValue(),
            "Something went wrong. Please try again.");
  EXPECT_EQ(UserFacingFailure(UserFacingFailure::dictation).rawValue(),
            "Something went wrong with dictation. Please try again.");
}

TEST(UserFacingFailureTest, TypographicCharactersAreTheExactCodePoints) {
  const std::string& connect = UserFacingFailure::allCases()[2].rawValue();
  // "We couldn’t connect": the apostrophe is the three bytes of U+2019.
  ASSERT_GE(connect.size(), 14u);
  // "We couldn" takes bytes 0 to 8, so the apostrophe occupies bytes 9 to 11 and the "t" is byte
  // 12. The first eleven bytes therefore end after two of the apostrophe's three.
  EXPECT_EQ(connect.substr(0, 11), "We couldn\xE2\x80");
  // The cast matters where plain char is signed: the byte 0x99 would then compare as a negative
  // number and never equal 0x99.
  EXPECT_EQ(static_cast<unsigned char>(connect[11]), 0x99);
  EXPECT_EQ(connect[12], 't');
  const std::string& feedback = UserFacingFailure::allCases()[32].rawValue();
  EXPECT_EQ(feedback, "Finishing feedback\xE2\x80\x94try again in a moment.");
  const std::string& comment = UserFacingFailure::allCases()[45].rawValue();
  EXPECT_NE(comment.find("\xE2\x80\x94press"), std::string::npos);
  EXPECT_EQ(UserFacingFailure::allCases()[38].rawValue(), "You\xE2\x80\x99re signed in to Rirerezudu.");
}

// Matching is exact, byte for byte: a missing full stop, a leading space, another letter case or a
// straight apostrophe is enough to get the fallback. The one permitted addition is " Reference: "
// followed by eight upper-case hex digits and a full stop, and it has to follow a complete table
// sentence.
TEST(UserFacingFailureTest, ApprovalKeepsTableTextAndValidReferencesOnly) {
  const std::string general = "Something went wrong. Please try again.";
  const std::string dictation = "Something went wrong with dictation. Please try again.";
  struct Row {
    const char* name;
    std::optional<std::string> text;
    // Returned in place of text that is not approved. Several rows choose a fallback that differs
    // from the sentence in the text, so the result shows which of the two was used.
    UserFacingFailure fallback;
    std::string expected;
  };
  // Some rows isolate one rule. "lower-case hex" begins with the general sentence but expects the
  // dictation one, so a bad reference rejects the whole text instead of just being cut off. "nine
  // without full stop" is as long as a valid reference, so counting characters is not enough. In
  // "two references", what precedes the last reference is itself not a table sentence.
  const Row rows[] = {
      {"no text", std::nullopt, UserFacingFailure::dictation, dictation},
      {"exact sentence", "Please try again.", UserFacingFailure::general, "Please try again."},
      {"without full stop", "Please try again", UserFacingFailure::general, general},
      {"leading space", " Please try again.", UserFacingFailure::general, general},
      {"other case", "please try again.", UserFacingFailure::dictation, dictation},
      {"straight apostrophe", "We couldn't connect. Please check your internet connection and try again.",
       UserFacingFailure::general, general},
      {"raw error", "NSURLErrorDomain -1009", UserFacingFailure::general, general},
      {"empty", "", UserFacingFailure::general, general},
      {"valid reference", general + " Reference: 0123ABCD.", UserFacingFailure::dictation,
       general + " Reference: 0123ABCD."},
      {"reference on a confirmation", "You\xE2\x80\x99re signed out of Rirerezudu. Reference: FFFFFFFF.",
       UserFacingFailure::general, "You\xE2\x80\x99re signed out of Rirerezudu. Reference: FFFFFFFF."},
      {"lower-case hex", general + " Reference: 0123aBCD.", UserFacingFailure::dictation, dictation},
      {"7 characters", general + " Reference: 0123ABC.", UserFacingFailure::general, general},
      {"9 characters", general + " Reference: 0123ABCDE.", UserFacingFailure::general, general},
      {"no final full stop", general + " Reference: 0123ABCD", UserFacingFailure::general, general},
      {"nine without full stop", general + " Reference: 0123ABCDE", UserFacingFailure::general, general},
      {"non-hex letter", general + " Reference: 0123ABCG.", UserFacingFailure::general, general},
      {"two references", general + " Reference: 0123ABCD. Reference: 0123ABCD.",
       UserFacingFailure::general, general},
      {"empty reference", general + " Reference: ", UserFacingFailure::general, general},
      {"reference after unknown text", "Oops. Reference: 0123ABCD.", UserFacingFailure::dictation,
       dictation},
      {"reference alone", " Reference: 0123ABCD.", UserFacingFailure::general, general},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UserFacingFailure::approved(row.text, row.fallback), row.expected) << row.name;
  }
  // Every table sentence must pass unchanged, so that a newly added one cannot be swallowed by the
  // filter and replaced with the general text.
  for (const auto& failure : UserFacingFailure::allCases()) {
    EXPECT_EQ(UserFacingFailure::approved(failure.rawValue(), UserFacingFailure::general),
              failure.rawValue());
  }
}

// The search starts at the helper's parent folder and moves upwards, returning the first folder
// with an app extension in any letter case, spelled as it was in the input. It gives up after
// eight folders or at the root.
TEST(PermissionAppLocatorTest, FindsTheNearestApplicationWithinEightFolders) {
  struct Row {
    const char* name;
    std::string helper;
    std::optional<std::string> expected;
  };
  // The limit is traced by two rows. From "/A.app/2/3/4/5/6/7/8/Helper.app" the folders visited
  // are 8, 7, 6, 5, 4, 3, 2 and then A.app, which is the eighth and is found. With an extra folder
  // "1" in the path, A.app would be the ninth, so the result is empty. A trailing slash on the
  // helper does not count as a folder, and a folder merely called "app" has no extension and does
  // not match.
  const Row rows[] = {
      {"in Contents/Resources",
       "/Applications/Rirerezudu.app/Contents/Resources/Rirerezudu Dictation Helper.app",
       "/Applications/Rirerezudu.app"},
      {"upper-case extension", "/Volumes/X/Outer.APP/Contents/Helper.app", "/Volumes/X/Outer.APP"},
      {"mixed-case extension", "/x/Outer.aPp/Helper.app", "/x/Outer.aPp"},
      {"trailing slash", "/Applications/R.app/Contents/Resources/Helper.app/", "/Applications/R.app"},
      {"nearest wins", "/A.app/Contents/B.app/Contents/Helper.app", "/A.app/Contents/B.app"},
      {"eighth folder", "/A.app/2/3/4/5/6/7/8/Helper.app", "/A.app"},
      {"ninth folder", "/A.app/1/2/3/4/5/6/7/8/Helper.app", std::nullopt},
      {"helper itself is no candidate", "/Users/me/Helper.app", std::nullopt},
      {"root reached", "/Helper.app", std::nullopt},
      {"extension only in a name", "/x/app/Contents/Helper.app", std::nullopt},
  };
  for (const auto& row : rows) {
    auto found = PermissionAppLocator::outerApplicationBundleURL(row.helper);
    // Requiring both sides to agree on having a value makes the dereference of row.expected below
    // valid. Being an ASSERT, it ends the test at the first row that disagrees.
    ASSERT_EQ(found.has_value(), row.expected.has_value()) << row.name;
    if (found) {
      // Paths are compared element by element, so a result with a trailing slash would not equal
      // the expected one.
      EXPECT_EQ(*found, std::filesystem::path(*row.expected)) << row.name;
    }
  }
}

}  // namespace
}  // namespace rz
