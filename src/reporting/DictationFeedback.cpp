#include "reporting/DictationFeedback.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>

#include "foundation/DiagnosticEvent.h"
#include "platform/cancellation.h"
#include "platform/native_error.h"
#include "platform/random.h"

namespace rz {

DictationFeedbackTrace::DictationFeedbackTrace(int64_t maximumBytes, DictationFeedbackStore* localStore)
    : id_(platform::makeUUID()),
      startedAt_(platform::Runtime::clock().wallNow()),
      maximumBytes_(maximumBytes),
      localStore_(localStore) {}

void DictationFeedbackTrace::append(const std::string& kind, const std::map<std::string, std::string>& fields) {
  int64_t size = static_cast<int64_t>(kind.size());
  for (const auto& [key, value] : fields) size += static_cast<int64_t>(key.size() + value.size());
  const auto now = platform::Runtime::clock().wallNow();
  std::lock_guard guard(lock);
  if (kind == "recording_started") terminalObserved_ = false;
  if (bytes_ + size > maximumBytes_) {
    ++dropped_;
    return;
  }
  bytes_ += size;
  events_.push_back({kind, fields, now});
  if (kind == "terminal_callback") terminalObserved_ = true;
}

DictationFeedbackTrace::Snapshot DictationFeedbackTrace::snapshot() {
  const auto now = platform::Runtime::clock().wallNow();
  std::lock_guard guard(lock);
  return {id_, events_, dropped_, bytes_, startedAt_, now, terminalObserved_};
}

const char* rawText(DictationFeedbackCategory category) {
  switch (category) {
    case DictationFeedbackCategory::badGrammar: return "bad_grammar";
    case DictationFeedbackCategory::badCorrection: return "bad_correction";
    case DictationFeedbackCategory::badPunctuation: return "bad_punctuation";
    case DictationFeedbackCategory::firstWordsWrong: return "first_words_wrong";
    case DictationFeedbackCategory::other: return "other";
  }
  return "other";
}

std::optional<DictationFeedbackCategory> dictationFeedbackCategory(const std::string& text) {
  for (auto category : {DictationFeedbackCategory::badGrammar, DictationFeedbackCategory::badCorrection,
                        DictationFeedbackCategory::badPunctuation, DictationFeedbackCategory::firstWordsWrong,
                        DictationFeedbackCategory::other}) {
    if (text == rawText(category)) return category;
  }
  return std::nullopt;
}

namespace {

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* phaseWord(DictationFeedbackSignal::DiagnosticPhase phase) {
  using Phase = DictationFeedbackSignal::DiagnosticPhase;
  switch (phase) {
    case Phase::recorded: return "recorded";
    case Phase::saved: return "saved";
    case Phase::writeFailed: return "write_failed";
    case Phase::delivered: return "delivered";
    case Phase::deliveryFailed: return "delivery_failed";
  }
  return "recorded";
}

}  // namespace

std::string DictationFeedbackSignal::diagnosticMessage(DiagnosticPhase phase) const {
  return std::string("[UserFeedback] phase=") + phaseWord(phase) + " id=" + lowerCased(id) +
         " trace=" + lowerCased(recordingID);
}

std::string DictationFeedbackSignal::serviceMessage() const {
  return "Thumbs down at " + formatDiagnosticTimestamp(submittedAt) + "; feedback_id=" + id +
         "; recording_id=" + recordingID + "; channel=" + channel;
}

std::string DictationFeedbackTrace::errorCode(std::exception_ptr error) {
  if (!error) return "rz.error:0";
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return "cancelled";
  } catch (const DictationFeedbackErrorCase& named) {
    return named.feedbackErrorCode();
  } catch (...) {
  }
  const auto native = platform::nativeError(error);
  return native.domain + ":" + std::to_string(native.code);
}

void DictationFeedbackPanel::present(std::shared_ptr<platform::Window> window) {
  window_ = std::move(window);
  if (window_) window_->orderFront();
}

bool DictationFeedbackPanel::isVisible() const { return window_ && window_->isVisible(); }

void DictationFeedbackPanel::dismiss() {
  if (!window_) return;
  window_->orderOut();
  window_->close();
  window_.reset();
}

std::string RemoteDiagnosticPolicy::supportReference(const std::string& text) {
  std::string result;
  int count = 0;
  int32_t offset = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (offset < length && count < 8) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) continue;  // not UTF-8: skipped like any other non-letter
    if (!u_isalpha(c) && !u_isdigit(c)) continue;
    UChar32 upper = u_toupper(c);
    char buffer[4];
    int32_t written = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), written, 4, upper, error);
    if (error) continue;
    result.append(buffer, written);
    ++count;
  }
  return result.empty() ? "UNKNOWN" : result;
}

}  // namespace rz
