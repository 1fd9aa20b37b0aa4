#pragma once
// What went wrong with a dictation, as the user reports it from the
// bubble's feedback categories and the feedback store keeps it.
//
// Thread safety: pure; any thread.

#include <optional>
#include <string>

namespace rz {

enum class DictationFeedbackCategory { badGrammar, badCorrection, badPunctuation, firstWordsWrong, other };
// "bad_grammar", "bad_correction", "bad_punctuation", "first_words_wrong", "other".
const char* rawText(DictationFeedbackCategory category);
// None for any other text.
std::optional<DictationFeedbackCategory> dictationFeedbackCategory(const std::string& text);

}  // namespace rz
