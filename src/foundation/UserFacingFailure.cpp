/*
 * Checks text against a fixed table of sentences and finds the application bundle that encloses a
 * helper bundle. A case is an index into the table, so `rawValue` is a lookup and `fromRawValue` a
 * search that turns the position found back into a case. `approved` builds on the same search,
 * also accepting a sentence with a support reference attached, and answers with the fallback's
 * sentence for anything else. The table and the case list are built on first use and constant
 * afterwards. The bundle search is independent of the table and works on the path's text alone,
 * without touching the disk.
 */
#include "foundation/UserFacingFailure.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <string_view>
#include <vector>

namespace rz {

namespace {

// Typographic apostrophes (U+2019) and em dashes (U+2014) are part of the
// sentences; the file is UTF-8.
const std::array<std::string, UserFacingFailure::kCount>& sentences() {
  // The order must match the enum, because a case's number is its index here: `tryAgain` is 13 and
  // picks the fourteenth sentence. A surplus entry fails to compile, but a missing one would leave
  // an empty string at the end, and empty text would then count as a sentence. Add a sentence, its
  // case and the new `kCount` together.
  static const std::array<std::string, UserFacingFailure::kCount> table = {
      "Something went wrong. Please try again.",
      "Something went wrong with dictation. Please try again.",
      "We couldn’t connect. Please check your internet connection and try again.",
      "Dictation isn’t available right now. Please try again in a little while.",
      "We couldn’t use your microphone. Check it’s connected and try again.",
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
      "You’ve reached your temporary usage limit. Please try again later.",
      "The app closed during recording. Retry recovers the saved portion.",
      "We couldn’t sign you in. Please try again.",
      "Please sign in to Rirerezudu and try again.",
      "We couldn’t sign you out. Please try again.",
      "Please update Rirerezudu to continue dictating.",
      "The saved recording is no longer available. Start a new dictation.",
      "The last words aren’t final yet. Your draft is saved in History.",
      "We couldn’t recover that recording. Please try again.",
      "The saved recording expired after 24 hours and was deleted.",
      "Your recording is saved. Try again when you’re ready, or choose Discard.",
      "We couldn’t finish your answer. Please try again.",
      "Couldn’t return to the editor where dictation started. Your recording is still open.",
      "Trackpad double-tap is temporarily unavailable; Rirerezudu is retrying.",
      "Trackpad input restarted after a device error.",
      "Finishing feedback—try again in a moment.",
      "Finishing the previous insertion—try again in a moment.",
      "This recovered item is for review only and can’t be inserted automatically.",
      "This recovered item contains an uncertain rewrite and can’t be inserted automatically.",
      "Paste stopped because the original app or window changed. Your transcript is available from the Rirerezudu menu.",
      "Paste could not be confirmed. Your transcript is available from the Rirerezudu menu.",
      "You’re signed in to Rirerezudu.",
      "You’re signed out of Rirerezudu.",
      "Paste was requested, but the app did not confirm it. Your transcript is still recoverable.",
      "Send was not pressed because the app did not confirm the paste. Check the text and send it yourself; your transcript is still recoverable.",
      "Text pasted, but the app did not expose confirmation.",
      "Text pasted. Use the website’s button to submit; your transcript is still recoverable.",
      "Submission was requested but could not be confirmed. Check the website before trying again.",
      "Text pasted—press Comment to submit.",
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
  return table;
}

// Starts with a space and ends with one, so splitting leaves the sentence with its full stop and
// the reference with no leading blank.
constexpr std::string_view kReferenceSeparator = " Reference: ";

bool isSupportReference(std::string_view part) {
  // Nine characters are eight digits and the closing full stop: "1A2B3C4D." passes, "1a2b3c4d."
  // and "1A2B3C4D" do not.
  if (part.size() != 9 || part.back() != '.') return false;
  return std::all_of(part.begin(), part.end() - 1, [](char c) {
    // The ranges are spelled out because `isxdigit` would let lower-case digits through.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
}

// Gives one part more than there are separators, empty parts included, so text without a separator
// comes back whole as a single part. The parts are views into `text` and must not outlive it.
// `separator` must not be empty, or the search would not advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    parts.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool isSentence(std::string_view text) {
  const auto& table = sentences();
  // Compares byte for byte, so a sentence typed with a straight apostrophe in place of U+2019 does
  // not match.
  return std::find(table.begin(), table.end(), text) != table.end();
}

}  // namespace

const std::string& UserFacingFailure::rawValue() const { return sentences()[value_]; }

const std::array<UserFacingFailure, UserFacingFailure::kCount>& UserFacingFailure::allCases() {
  // The class has no default constructor, so the array cannot be created first and filled in a
  // loop; the index sequence 0 to 60 is expanded into 61 constructor calls instead.
  static const auto cases = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<UserFacingFailure, kCount>{UserFacingFailure(static_cast<Case>(I))...};
  }(std::make_index_sequence<kCount>{});
  return cases;
}

std::optional<UserFacingFailure> UserFacingFailure::fromRawValue(const std::string& text) {
  const auto& table = sentences();
  auto it = std::find(table.begin(), table.end(), text);
  if (it == table.end()) return std::nullopt;
  // The distance from the start of the table is the case's number, which holds only while table
  // and enum share one order.
  return static_cast<Case>(it - table.begin());
}

std::string UserFacingFailure::approved(const std::optional<std::string>& text,
                                        UserFacingFailure fallback) {
  // Absent text is treated like unknown text.
  if (!text) return fallback.rawValue();
  auto parts = split(*text, kReferenceSeparator);
  // Exactly two parts are required. "Please try again. Reference: 0A1B2C3D." splits into a
  // sentence and a reference and is returned whole; a second reference would make three parts and
  // lead to the fallback.
  if (parts.size() == 2 && isSentence(parts[0]) && isSupportReference(parts[1])) return *text;
  if (isSentence(*text)) return *text;
  return fallback.rawValue();
}

std::optional<std::filesystem::path> PermissionAppLocator::outerApplicationBundleURL(
    const std::filesystem::path& helperBundleURL) {
  // Trailing slashes have to go before the parent is taken: the parent of "X.app/" is "X.app",
  // which would make the helper a candidate for its own enclosing application.
  std::string helper = helperBundleURL.string();
  // "X.app/" names the same bundle as "X.app".
  while (helper.size() > 1 && helper.back() == '/') helper.pop_back();
  std::filesystem::path folder = std::filesystem::path(helper).parent_path();
  constexpr int kFoldersExamined = 8;
  // For "/Applications/A.app/Contents/Helpers/H.app" the folders tried are "Helpers", "Contents"
  // and then "A.app", which is returned on the third pass.
  for (int examined = 0; examined < kFoldersExamined; ++examined) {
    // A relative path runs out of parents and ends here: "H.app" has an empty parent.
    if (folder.empty()) return std::nullopt;
    std::string extension = folder.extension().string();
    // `folder` keeps its own spelling; only this copy of the extension is lowered. The lambda
    // takes an unsigned char because `tolower` is undefined for negative values, which bytes of
    // UTF-8 names can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".app") return folder;
    auto parent = folder.parent_path();
    // The root is its own parent, so without this test the remaining passes would examine it
    // again.
    if (parent == folder) return std::nullopt;
    folder = parent;
  }
  return std::nullopt;
}

}  // namespace rz
