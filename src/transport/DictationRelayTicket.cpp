// The per-recording path of a relay: the ticket exchange with its busy
// retries and reply decoding, the realtime socket request and the pre-warmed
// connection built on it.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "platform/random.h"
#include "platform/url.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "transport/DictationRelay.h"
#include "transport/RelayHTTP.h"
#include "transport/ServerDictationConnection.h"

namespace rz {

namespace {

using json = nlohmann::json;

// The "error" word of a refusal body; none when the body is not one.
std::optional<std::string> refusalError(const std::string& data) {
  // With exceptions off, a body that does not parse yields a discarded value, which is not an
  // object, so an empty or broken body ends at the same test as an array.
  const json body = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const auto word = body.find("error");
  if (word == body.end() || !word->is_string()) return std::nullopt;
  return word->get<std::string>();
}

std::optional<DictationRelay::Ticket> parseTicket(const std::string& data) {
  const json body = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const auto ticket = body.find("ticket");
  const auto expires = body.find("expires_in");
  if (ticket == body.end() || !ticket->is_string()) return std::nullopt;
  // An integer only: neither 30.0 nor true counts.
  if (expires == body.end() || !expires->is_number_integer()) return std::nullopt;
  // The library stores a non-negative integer as unsigned and a negative one as signed. The
  // unsigned branch bounds the value before the cast, so a huge number cannot wrap into range. A 0
  // or a -5 still passes here and is refused by the range test in decodeTicket.
  DictationRelay::Ticket decoded;
  decoded.ticket = ticket->get<std::string>();
  if (expires->is_number_unsigned()) {
    const auto value = expires->get<uint64_t>();
    if (value > 60) return std::nullopt;
    decoded.expiresIn = static_cast<int64_t>(value);
  } else {
    decoded.expiresIn = expires->get<int64_t>();
  }
  // A missing or null flag leaves the field unset, which prepare reads as unsupported. A flag of
  // another type, such as the string "true", refuses the whole ticket.
  if (const auto context = body.find("supports_app_context"); context != body.end() && !context->is_null()) {
    if (!context->is_boolean()) return std::nullopt;
    decoded.supportsAppContext = context->get<bool>();
  }
  return decoded;
}

// An empty text passes, so the caller must check the length itself.
bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void record(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(line, level);
}

// Measured on system uptime, so a change of the wall clock does not distort it. Fractions are cut
// off: 1.9 ms gives 1.
int64_t millisecondsSince(const platform::Clock& clock, platform::Duration start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.systemUptime() - start).count();
}

}  // namespace

DictationRelay::Ticket DictationRelay::decodeTicket(int status, const std::string& data) {
  // The size limit comes before any parsing and holds for refusals as well as tickets.
  if (data.size() > kMaximumTicketReplyBytes) throw SpeechStreamSessionError::malformedEvent();
  if (status == 201) {
    auto ticket = parseTicket(data);
    if (!ticket || ticket->expiresIn < 1 || ticket->expiresIn > 60) {
      throw SpeechStreamSessionError::malformedEvent();
    }
    return std::move(*ticket);
  }
  // Only 201 carries a ticket; the remaining statuses are sorted by what the caller can do about
  // them. A 426 needs the word "update_required" in its body, otherwise it falls through to
  // invalidHandshake, as does a plain 200. Admission errors keep their status, so 429 and 503 stay
  // distinguishable.
  if (status == 401 || status == 403) throw SpeechStreamSessionError::invalidCredential();
  if (status == 426 && refusalError(data) == "update_required") throw SpeechStreamSessionError::updateRequired();
  if (status == 429 || (status >= 500 && status <= 599)) throw SpeechStreamSessionError::relayAdmission(status);
  throw SpeechStreamSessionError::invalidHandshake();
}

RelayURLRequest DictationRelay::socketRequest(const std::string& ticket, const std::optional<std::string>& requestID,
                                              const std::optional<std::string>& recordingID) const {
  // The ticket becomes a bearer credential: only the exact form is sent.
  if (!ticket.starts_with(capabilityPrefix)) throw SpeechStreamSessionError::invalidCredential();
  const std::string_view secret = std::string_view(ticket).substr(capabilityPrefix.size());
  if (secret.size() != 64 || !isLowerHex(secret)) throw SpeechStreamSessionError::invalidCredential();

  const std::string url = platform::appendingPathComponent(origin, routePrefix + "/realtime");
  const auto parsed = platform::parseURL(url);
  if (!parsed) throw SpeechStreamSessionError::invalidEndpoint();
  RelayURLRequest request;
  request.url = "wss" + url.substr(parsed->scheme.size());
  request.setValue("X-Rirerezudu-History-Version", "1");
  request.setValue("Authorization", "Bearer " + ticket);
  if (requestID) {
    // The canonical spelling is sent, not the caller's. A text that is no UUID is a programming
    // error, hence invalid_argument and not a session error.
    const auto canonical = canonicalUUID(*requestID);
    if (!canonical) throw std::invalid_argument("request id is not a UUID");
    request.setValue("X-Rirerezudu-Request-ID", *canonical);
  }
  addHistoryHeaders(request, recordingID);
  return request;
}

platform::Task<platform::HTTPSResponse> DictationRelay::readTicketAllowingLeaseRelease(
    TicketRead read, TicketPause pause, platform::CancellationToken cancel) {
  // Counts pauses, not reads: with a limit of 2 there are at most three reads and two pauses. The
  // last busy reply is returned like any other, and decodeTicket turns its 429 into
  // relayAdmission.
  int retries = 0;
  for (;;) {
    if (cancel.isCancelled()) throw platform::CancellationError();
    platform::HTTPSResponse reply = co_await read();
    // The size is tested before the body is parsed. An oversized 429 therefore is not retried; it
    // goes back at once and decodeTicket refuses it as malformed.
    const bool busy = reply.status == 429 && reply.body.size() <= kMaximumTicketReplyBytes &&
                      refusalError(reply.body) == "recording_busy";
    if (!busy || retries >= kMaximumBusyRetries) co_return reply;
    record("[DictationRelay] phase=awaiting_previous_recording_release attempt=" + std::to_string(retries + 1));
    co_await pause();
    ++retries;
  }
}

// Runs the exchange in order: ticket request with busy retries, ticket decoding, socket request,
// handshake. The coroutine keeps using this relay and the scheduler's clock after it suspends, so
// both must outlive the task. Failures of the ticket read and of the handshake are logged with a
// category and then rethrown unchanged.
platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>> DictationRelay::prepare(
    uint64_t preparationID, SpeechStreamMode mode, std::optional<std::string> handshakeMessage, Adapt adapt,
    platform::Scheduler& scheduler, std::optional<std::string> traceID, platform::CancellationToken cancel) const {
  const platform::Clock& clock = scheduler.clock();
  const platform::Duration start = clock.systemUptime();
  // One ID serves the whole preparation: every ticket attempt, the socket request, the evidence
  // and the log lines, so they can be matched with each other.
  const std::string requestID = platform::makeUUID();
  const std::string label = "[" + diagnosticLabel + "]";
  record(label + " phase=ticket_requested route=edge preparation=" + std::to_string(preparationID) +
         " request=" + requestID);

  // Without an account callback or a token the call ends here, before anything is sent.
  const std::optional<std::string> token = accountSession ? accountSession() : std::nullopt;
  if (!token) {
    record(label + " phase=ticket_denied reason=no_local_session");
    throw SpeechStreamSessionError::notConfigured();
  }
  // Lives for this call only; leaving it, however, cancels what still runs.
  platform::HTTPSSession session;
  RelayURLRequest request = ticketRequest(*token);
  request.setValue("X-Rirerezudu-Request-ID", requestID);
  addHistoryHeaders(request, traceID);

  // Signing out, or in as someone else, between attempts ends the exchange.
  auto sameSession = [this, &token] {
    const auto now = accountSession ? accountSession() : std::nullopt;
    return now && *now == *token;
  };
  // The request is built once with the first token, so the session is compared again before each
  // attempt; a retry after a change of account would otherwise send the old credential. Both
  // lambdas capture by reference, which holds because they are awaited within this coroutine's
  // frame.
  TicketRead read = [&]() -> platform::Task<platform::HTTPSResponse> {
    if (!sameSession()) throw SpeechStreamSessionError::invalidCredential();
    co_return co_await RelayHTTP::read(request, session, kMaximumTicketReplyBytes, cancel);
  };
  TicketPause pause = [&]() -> platform::Task<void> {
    const auto slept = co_await platform::sleepFor(scheduler, kBusyRetryPause, cancel, platform::TimerClock::continuous);
    // A cancelled pause must throw: returning normally would count as a finished wait and lead on
    // to the next attempt.
    if (slept == platform::SleepResult::cancelled) throw platform::CancellationError();
  };
  platform::HTTPSResponse reply;
  std::exception_ptr failure;
  try {
    reply = co_await readTicketAllowingLeaseRelease(read, pause, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    record(label + " phase=ticket_failed request=" + requestID +
               " category=" + RelayConnectionFailure::category(failure) +
               " elapsedMs=" + std::to_string(millisecondsSince(clock, start)),
           DiagnosticLevel::warning);
    std::rethrow_exception(failure);
  }
  record(label + " phase=ticket_response request=" + requestID + " status=" + std::to_string(reply.status) +
         " elapsedMs=" + std::to_string(millisecondsSince(clock, start)));

  // The account or the cancellation may have changed while the reply was under way, and the checks
  // inside the loop run only before a read. Testing again here keeps a ticket obtained for the
  // former session from opening a socket.
  if (cancel.isCancelled()) throw platform::CancellationError();
  if (!sameSession()) throw SpeechStreamSessionError::invalidCredential();
  const Ticket ticket = decodeTicket(reply.status, reply.body);
  const RelayURLRequest socket = socketRequest(ticket.ticket, requestID, traceID);

  std::shared_ptr<SpeechStreamWebSocketConnecting> connection =
      std::make_shared<SpeechStreamWebSocketConnection>(socket.webSocketRequest(), clock);
  // The adapter takes the connection over and may return a wrapper. The cast below sees only the
  // outermost object, so a ServerDictationConnection hidden inside another wrapper would not
  // receive the request ID.
  if (adapt) connection = adapt(std::move(connection));
  // The service files the evidence of a server dictation under the request
  // that opened its socket.
  if (auto server = std::dynamic_pointer_cast<ServerDictationConnection>(connection)) {
    server->setEvidenceRequestID(requestID);
  }
  // The default first message names just the mode; a caller's own message replaces it entirely.
  if (!handshakeMessage) {
    handshakeMessage = std::string(R"({"type":"start","mode":")") + logName(mode) + "\"}";
  }

  std::shared_ptr<SpeechStreamConnectionPreparation> preparation;
  try {
    preparation = co_await SpeechStreamConnectionPreparation::prepareConnected(
        preparationID, mode, "", handshakeMessage, connection, kPrewarmHandshakeTimeout, clock, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    record(label + " phase=handshake_failed request=" + requestID +
               " category=" + RelayConnectionFailure::category(failure),
           DiagnosticLevel::warning);
    std::rethrow_exception(failure);
  }
  // Both conditions are needed: a ticket that grants application context has no effect on another
  // route, and on this route a missing flag means no.
  preparation->setSupportsApplicationContext(routePrefix == "v3/dictation" &&
                                             ticket.supportsAppContext.value_or(false));
  // The ticket session has done its work; the prepared connection was built without it and goes
  // on.
  session.invalidateAndCancel();
  co_return preparation;
}

}  // namespace rz
