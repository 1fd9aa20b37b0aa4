/*
 * Converts recording sources to and from the short codes stored in events, derives the hashed
 * identifiers, and keeps one presentation origin per thread. A scope object installs an origin and
 * puts the former one back when it ends, so code called inside it on the same thread can read what
 * caused a presentation.
 */
#include <array>
#include <utility>

#include "platform/crypto.h"
#include "platform/text.h"

#include "recordinglog/LocalRecordingLog.h"

namespace rz {

namespace {

constexpr std::array<std::pair<LocalRecordingSource, const char*>, 8> kRawValues{{
    {LocalRecordingSource::systemRecognizer, "s01"},
    {LocalRecordingSource::primaryRecognizer, "s02"},
    {LocalRecordingSource::correction, "s03"},
    {LocalRecordingSource::alternateRecognizer, "s04"},
    {LocalRecordingSource::recovery, "s05"},
    {LocalRecordingSource::user, "s06"},
    {LocalRecordingSource::mixed, "s07"},
    {LocalRecordingSource::unknown, "unknown"},
}};

thread_local std::optional<LocalRecordingTrace::PresentationOrigin> boundOrigin;

}  // namespace

std::string rawValue(LocalRecordingSource source) {
  for (const auto& [value, raw] : kRawValues) {
    if (value == source) return raw;
  }
  return "unknown";
}

LocalRecordingSource localRecordingSource(std::string_view raw) {
  for (const auto& [value, text] : kRawValues) {
    if (raw == text) return value;
  }
  return LocalRecordingSource::unknown;
}

// The former origin is kept in the scope, so nested scopes unwind correctly only when destroyed in
// reverse order on the thread that made them.
LocalRecordingTrace::PresentationOriginScope::PresentationOriginScope(std::optional<PresentationOrigin> origin)
    : previous_(std::exchange(boundOrigin, std::move(origin))) {}

LocalRecordingTrace::PresentationOriginScope::~PresentationOriginScope() { boundOrigin = std::move(previous_); }

const std::optional<LocalRecordingTrace::PresentationOrigin>& LocalRecordingTrace::presentationOrigin() {
  return boundOrigin;
}

std::string LocalRecordingTrace::opaque(std::string_view text) {
  return platform::lowerHexPrefix(platform::sha256(text), 12);
}

// The recording is uppercased first, so either spelling of it gives the same result; the operation
// keeps equal values of different kinds apart.
std::string LocalRecordingTrace::identity(const std::string& recording, const std::string& operation,
                                          const std::string& value) {
  return opaque(platform::uppercased(recording) + ":" + operation + ":" + value);
}

}  // namespace rz
