#include "reporting/DictationFeedback.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/cancellation.h"
#include "platform/native_error.h"
#include "platform/random.h"

namespace rz {

DictationFeedbackStore& DictationFeedbackStore::shared() {
  static auto* store = new DictationFeedbackStore();
  return *store;
}

DictationFeedbackTrace::DictationFeedbackTrace(int64_t maximumBytes, DictationFeedbackStore* localStore)
    : id_(platform::makeUUID()), maximumBytes_(maximumBytes), localStore_(localStore) {}

void DictationFeedbackTrace::append(const std::string& kind, const std::map<std::string, std::string>& fields) {
  int64_t size = static_cast<int64_t>(kind.size());
  for (const auto& [key, value] : fields) size += static_cast<int64_t>(key.size() + value.size());
  std::lock_guard guard(lock);
  if (bytes_ + size > maximumBytes_) {
    ++dropped_;
    return;
  }
  bytes_ += size;
  events_.push_back({kind, fields});
}

DictationFeedbackTrace::Snapshot DictationFeedbackTrace::snapshot() {
  std::lock_guard guard(lock);
  return {id_, events_, dropped_, bytes_};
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
