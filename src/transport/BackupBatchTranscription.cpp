/*
 * Uploads one recording in a single POST and returns its transcript, or throws. transcribe drives
 * the other functions: request checks the audio size and builds the call, a session of its own
 * sends it, response judges the reply, and failureCategory names a failure for the closing log
 * line. A successful upload logs its start and its response; a failed one ends with an "ended"
 * line and rethrows the original exception.
 */
#include "transport/BackupBatchTranscription.h"
#include "platform/caught_error.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/coro.h"
#include "platform/https_client.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/transport_error.h"
#include "platform/url.h"

namespace rz {

BackupBatchTranscriptionError::BackupBatchTranscriptionError(Kind kind, int status)
    : std::runtime_error(kind == Kind::service           ? "backup batch transcription: service status " +
                                                                std::to_string(status)
                         : kind == Kind::notConfigured   ? "backup batch transcription: not configured"
                         : kind == Kind::invalidAudio    ? "backup batch transcription: invalid audio"
                                                         : "backup batch transcription: invalid response"),
      kind_(kind),
      status_(status) {}

// The status is part of the word, so a 503 reads "http_503" in the log.
std::string BackupBatchTranscriptionError::category() const {
  switch (kind_) {
    case Kind::service: return "http_" + std::to_string(status_);
    case Kind::notConfigured: return "not_configured";
    case Kind::invalidAudio: return "invalid_audio";
    case Kind::invalidResponse: return "invalid_response";
  }
  return "other";
}

BackupBatchEndpoint BackupBatchEndpoint::forMainBundle() {
  const auto& bundle = platform::Bundle::main();
  return {DictationProductComposition::relayOrigin(AppBuildPolicy::channel(bundle)),
          DictationRelay::bundleClientBuild()};
}

void BackupBatchTranscription::checkAudio(std::size_t bytes) {
  // A 16-bit sample takes two bytes, so an odd count means a sample was cut. At 48,000 bytes a
  // second the limit of 14,400,000 is 300 seconds, and a recording of exactly that length still
  // passes.
  if (bytes == 0 || bytes % 2 != 0 || bytes > kMaximumAudioBytes) throw BackupBatchTranscriptionError::invalidAudio();
}

RelayURLRequest BackupBatchTranscription::request(std::size_t audioBytes,
                                                  const BackupBatchConfiguration& configuration,
                                                  const BackupBatchEndpoint& endpoint) {
  checkAudio(audioBytes);
  RelayURLRequest request;
  request.url = platform::appendingPathComponent(endpoint.origin, kRoute);
  request.method = "POST";
  request.timeout = kTimeout;
  DictationRelay::identifyBuild(request, endpoint.build);
  request.setValue("Authorization", "Bearer " + configuration.sessionToken);
  request.setValue("Content-Type", "application/octet-stream");
  return request;
}

std::string BackupBatchTranscription::response(std::string_view body, int status) {
  // The status is judged before the body, so an error reply is reported by its number whatever it
  // contains.
  if (status < 200 || status > 299) throw BackupBatchTranscriptionError::service(status);
  if (body.size() > kMaximumReplyBytes) throw BackupBatchTranscriptionError::invalidResponse();
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // fails the next test.
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) throw BackupBatchTranscriptionError::invalidResponse();
  const auto version = reply.find("version");
  const auto text = reply.find("text");
  // The type test makes the comparison below strict: a version written as 1.0 is a floating-point
  // number and is refused, as is the string "1".
  if (version == reply.end() || !version->is_number_integer() || text == reply.end() || !text->is_string())
    throw BackupBatchTranscriptionError::invalidResponse();
  if (*version != 1) throw BackupBatchTranscriptionError::invalidResponse();
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(text->get_ref<const std::string&>());
  // No words is a reply of its own, not an unusable one.
  if (trimmed.empty()) throw BackupBatchTranscriptionError::invalidResponse();
  // Measured in bytes after trimming, so surrounding white space does not count towards the limit.
  if (trimmed.size() > kMaximumTextBytes) throw BackupBatchTranscriptionError::invalidResponse();
  return trimmed;
}

std::string BackupBatchTranscription::failureCategory(const std::exception_ptr& error) {
  const platform::CaughtError caught(error);
  if (!caught) return "other";
  if (caught.is<platform::CancellationError>()) return "cancelled";
  if (const auto* native = caught.as<platform::NativeErrorException>()) {
    // URL loading errors keep their number, so code -1001 becomes "url_-1001"; native errors of
    // other domains fall under "other".
    if (native->error().domain == platform::kURLErrorDomain) return "url_" + std::to_string(native->error().code);
    return "other";
  }
  if (const auto* failure = caught.as<BackupBatchTranscriptionError>()) return failure->category();
  return "other";
}

namespace {

std::string upperCased(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void log(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice, {}, true);
}

}  // namespace

// The by-value parameters live in the coroutine and survive its suspension. The clock is only
// referenced, so the caller must keep it alive until the task has finished.
platform::Task<std::string> BackupBatchTranscription::transcribe(std::string pcm,
                                                                 BackupBatchConfiguration configuration,
                                                                 BackupBatchEndpoint endpoint,
                                                                 std::optional<std::string> recordingID,
                                                                 std::string context,
                                                                 const platform::Clock& clock,
                                                                 platform::CancellationToken cancel) {
  // Stands outside the try block and ahead of the first log line, so audio of a refused size
  // throws without a trace in the log. It also has to read the size before pcm is moved into the
  // body.
  RelayURLRequest built = request(pcm.size(), configuration, endpoint);
  platform::HTTPSSession session;
  const std::string requestID = platform::makeUUID();
  built.setValue("X-Rirerezudu-Request-ID", requestID);
  DictationRelay::addHistoryHeaders(built, recordingID);
  // The header carries the id as makeUUID returns it and the log an upper-case copy, so compare
  // the two without regard to case.
  const std::string prefix = "[BackupTransport] request=" + upperCased(requestID) + " " + context + " phase=";
  const double start = clock.systemUptimeSeconds();
  auto elapsed = [start, &clock] {
    return std::to_string(static_cast<int64_t>((clock.systemUptimeSeconds() - start) * 1000.0));
  };
  log(prefix + "started route=dictation_relay");

  // Holding the exception here lets the last log line and the session's shutdown come after the
  // handler, before the same exception is thrown on.
  std::exception_ptr failure;
  try {
    platform::HTTPSRequest outgoing;
    outgoing.method = built.method;
    outgoing.url = built.url;
    // The headers are moved out of built, so any further header must be set before this point.
    outgoing.headers = std::move(built.headers);
    outgoing.body = std::move(pcm);
    // The timeout comes straight from the constant; the one that request stored in built is not
    // carried over.
    outgoing.timeout = kTimeout;
    platform::HTTPSResponse reply;
    try {
      reply = co_await session.send(std::move(outgoing), kMaximumReplyBytes, cancel);
    } catch (const platform::NativeErrorException& native) {
      // The reply grew past the limit: the service's answer is unusable,
      // not the connection.
      if (native.error().domain == platform::kURLErrorDomain &&
          native.error().code == platform::url_error::kDataLengthExceedsMaximum)
        throw BackupBatchTranscriptionError::invalidResponse();
      throw;
    }
    // A cancellation noticed only after the reply arrived still wins: the reply is dropped
    // unjudged, and the log shows "cancelled" with no response line.
    if (cancel.isCancelled()) throw platform::CancellationError();
    // Written before the reply is judged, so a refused reply also leaves its status and timing in
    // the log.
    log(prefix + "response status=" + std::to_string(reply.status) + " elapsedMs=" + elapsed());
    std::string text = response(reply.body, reply.status);
    session.invalidateAndCancel();
    co_return text;
  } catch (...) {
    failure = std::current_exception();
  }
  log(prefix + "ended failure=" + failureCategory(failure) + " elapsedMs=" + elapsed());
  session.invalidateAndCancel();
  std::rethrow_exception(failure);
}

}  // namespace rz
