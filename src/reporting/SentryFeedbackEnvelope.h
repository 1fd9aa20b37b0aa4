#pragma once
// User feedback as one "feedback" item of the crash-reporting service's
// envelope format, built byte for byte: the rules for the message and the
// event ids, the service key (DSN) read into the envelope URL and the
// authentication header, and the request itself. No crash-reporting client
// is involved; the reporter sends what this builds.
//
// Thread safety: pure; any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace rz {

struct SentryFeedbackPayloadPolicy {
  // The message trimmed of white space and line breaks at both ends; none
  // when nothing is left.
  static std::optional<std::string> reviewedMessage(const std::string& message);
  // The id without its dashes, lower-cased, when that is 32 hexadecimal
  // characters; none otherwise.
  static std::optional<std::string> safeSentryID(const std::string& id);
  // "message" and "source" = "custom", and "associated_event_id" when the
  // associated id is a usable event id (an unusable one is left out).
  static std::optional<std::map<std::string, std::string>> feedbackContext(
      const std::string& message, const std::optional<std::string>& associatedEventID);
};

struct PreparedSentryFeedbackRequest {
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  platform::Duration timeout = std::chrono::seconds(10);
  // The event id that stands in the envelope: 32 lower-case hexadecimal
  // characters.
  std::string feedbackEventID;
};

struct SentryFeedbackEnvelopePolicy {
  // An attachment larger than this makes no request.
  static constexpr std::size_t kMaximumAttachmentBytes = 18'874'368;

  struct Destination {
    std::string envelopeURL;
    std::string authorization;  // the "X-Sentry-Auth" value
  };
  static std::optional<Destination> destination(const std::string& dsn);

  // Never throws; every failure gives none.
  static std::optional<PreparedSentryFeedbackRequest> makeRequest(
      const std::string& message, const std::optional<std::string>& associatedEventID, const std::string& dsn,
      const std::string& environment, const std::string& release, platform::WallTime sentAt,
      const std::string& feedbackEventID, const std::optional<std::string>& attachment);
};

// The environment name the build reports under, from its channel and short
// version.
struct DiagnosticReportingEnvironment {
  static std::string name(const std::string& channel, const std::string& version);
};

}  // namespace rz
