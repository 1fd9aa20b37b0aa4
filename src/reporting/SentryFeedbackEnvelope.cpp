/*
 * Turns one feedback message into a ready POST request, or into nothing when a required part is
 * unusable. makeRequest drives the work: it reads the service key into a URL and an authentication
 * header, has the message and ids checked, then writes envelope header, item header and payload as
 * lines of one body. No state is shared between calls. The choice of an environment name stands
 * apart; makeRequest takes that name as an argument.
 */
#include "reporting/SentryFeedbackEnvelope.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "foundation/DiagnosticEvent.h"
#include "platform/text.h"
#include "platform/url.h"

namespace rz {

namespace {

using SortedJSON = nlohmann::json;  // std::map objects: keys come out ascending

// Compact, keys ascending, and "/" written as "\/" as the service's own
// clients write it. A "/" can only stand inside a string in JSON text, so
// escaping every one in the output is exact. Invalid UTF-8 makes the writer
// throw, which the caller turns into no request.
std::string envelopeJSON(const SortedJSON& value) {
  const std::string dumped = value.dump();
  std::string escaped;
  escaped.reserve(dumped.size() + 8);
  for (char c : dumped) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::optional<std::string> SentryFeedbackPayloadPolicy::reviewedMessage(const std::string& message) {
  auto trimmed = platform::trimmingWhitespaceAndNewlines(message);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Dashes are skipped wherever they stand, so a 36-character UUID with four dashes gives its 32
// digits. The loop gives up at the 33rd digit, which keeps the copy short for an overlong input.
std::optional<std::string> SentryFeedbackPayloadPolicy::safeSentryID(const std::string& id) {
  std::string hex;
  for (char c : id) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() > 32) return std::nullopt;
  }
  if (hex.size() != 32) return std::nullopt;
  return hex;
}

std::optional<std::map<std::string, std::string>> SentryFeedbackPayloadPolicy::feedbackContext(
    const std::string& message, const std::optional<std::string>& associatedEventID) {
  auto reviewed = reviewedMessage(message);
  if (!reviewed) return std::nullopt;
  std::map<std::string, std::string> context{{"message", *reviewed}, {"source", "custom"}};
  if (associatedEventID) {
    // A bad associated id costs only the link to the other event; the context is still returned.
    if (auto safe = safeSentryID(*associatedEventID)) context["associated_event_id"] = *safe;
  }
  return context;
}

// The last non-empty path piece is the project id and the pieces before it stay as a prefix: the
// path "/a//b/42/" gives a, b and 42, and so "/a/b/api/42/envelope/". A key without a user part or
// without a path piece gives none, and a query is dropped.
std::optional<SentryFeedbackEnvelopePolicy::Destination> SentryFeedbackEnvelopePolicy::destination(
    const std::string& dsn) {
  // The fragment is never carried over; the URL parser takes absolute URLs
  // without one.
  auto url = platform::parseURL(dsn.substr(0, dsn.find('#')));
  if (!url) return std::nullopt;
  if (url->scheme != "https" && url->scheme != "http") return std::nullopt;
  if (!url->host) return std::nullopt;
  if (!url->user || url->user->empty()) return std::nullopt;

  std::vector<std::string> pieces;
  std::size_t start = 0;
  // After a trailing slash start equals the size; the search then finds nothing, no piece is added
  // and the loop breaks. An empty path goes the same way and leaves pieces empty.
  while (start <= url->path.size()) {
    const auto slash = url->path.find('/', start);
    const auto end = slash == std::string::npos ? url->path.size() : slash;
    if (end > start) pieces.push_back(url->path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.empty()) return std::nullopt;
  const std::string projectID = pieces.back();
  pieces.pop_back();
  std::string prefix;
  for (const auto& piece : pieces) prefix += (prefix.empty() ? "" : "/") + piece;

  std::string envelope = url->scheme + "://" + *url->host;
  if (url->port) envelope += ":" + std::to_string(*url->port);
  if (!prefix.empty()) envelope += "/" + prefix;
  envelope += "/api/" + projectID + "/envelope/";
  // Parsed again because the text was put together from pieces; one that does not read as a URL is
  // refused here, before a request is built on it.
  if (!platform::parseURL(envelope)) return std::nullopt;

  std::string authorization = "Sentry sentry_version=7, sentry_key=" + *url->user;
  if (url->password && !url->password->empty()) authorization += ", sentry_secret=" + *url->password;
  return Destination{std::move(envelope), std::move(authorization)};
}

std::optional<PreparedSentryFeedbackRequest> SentryFeedbackEnvelopePolicy::makeRequest(
    const std::string& message, const std::optional<std::string>& associatedEventID, const std::string& dsn,
    const std::string& environment, const std::string& release, platform::WallTime sentAt,
    const std::string& feedbackEventID, const std::optional<std::string>& attachment) {
  try {
    auto destination = SentryFeedbackEnvelopePolicy::destination(dsn);
    if (!destination) return std::nullopt;
    auto context = SentryFeedbackPayloadPolicy::feedbackContext(message, associatedEventID);
    if (!context) return std::nullopt;
    auto eventID = SentryFeedbackPayloadPolicy::safeSentryID(feedbackEventID);
    if (!eventID) return std::nullopt;
    const std::string sentAtText = formatDiagnosticTimestamp(sentAt);

    SortedJSON feedback = SortedJSON::object();
    for (const auto& [key, value] : *context) feedback[key] = value;
    // A braced list becomes a JSON object only when each element is a pair that starts with a
    // string; another element shape would turn the whole list into an array.
    const SortedJSON payloadObject = {
        {"contexts", {{"feedback", feedback}}}, {"environment", environment}, {"event_id", *eventID},
        {"platform", "cocoa"}, {"release", release}, {"timestamp", sentAtText}, {"type", "feedback"}};
    const std::string payload = envelopeJSON(payloadObject);
    const std::string envelopeHeader = envelopeJSON({{"event_id", *eventID}, {"sent_at", sentAtText}});
    // The length must be taken from the escaped payload, as those are the bytes sent: a message
    // "a/b" takes four bytes there, not three.
    const std::string itemHeader = envelopeJSON(
        {{"content_type", "application/json"}, {"length", payload.size()}, {"type", "feedback"}});

    std::string body = envelopeHeader + "\n" + itemHeader + "\n" + payload;
    if (attachment) {
      // A size of exactly 18,874,368 bytes still passes. One byte more drops the whole request,
      // message included, rather than only the attachment.
      if (attachment->size() > kMaximumAttachmentBytes) return std::nullopt;
      const std::string attachmentHeader = envelopeJSON({{"attachment_type", "event.attachment"},
                                                         {"content_type", "application/json"},
                                                         {"filename", "rirerezudu-feedback.json"},
                                                         {"length", attachment->size()},
                                                         {"type", "attachment"}});
      body += "\n" + attachmentHeader + "\n" + *attachment;
    }

    PreparedSentryFeedbackRequest prepared;
    prepared.url = destination->envelopeURL;
    prepared.headers = {{"Content-Type", "application/x-sentry-envelope"},
                        {"X-Sentry-Auth", destination->authorization}};
    prepared.body = std::move(body);
    prepared.feedbackEventID = *eventID;
    return prepared;
  } catch (...) {
    return std::nullopt;
  }
}

// The channel tests are case-sensitive and their order decides: "production" with version
// "2.0-Beta1" gives "beta", "qa-ci" gives "qa" because that test comes first, and "QA" falls
// through to "development". The version counts only for "production".
std::string DiagnosticReportingEnvironment::name(const std::string& channel, const std::string& version) {
  if (channel == "release-test") return "release-test";
  if (channel == "production") {
    std::string lower = version;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("beta") != std::string::npos ? "beta" : "production";
  }
  if (channel.find("qa") != std::string::npos) return "qa";
  if (channel.find("ci") != std::string::npos) return "ci";
  return "development";
}

}  // namespace rz
