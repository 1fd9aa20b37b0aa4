#pragma once
// The one error type of speech streaming and of the dictation service
// transport, with its user texts, log categories, retry rule and transport
// log fragment, and the recognition of a clean end of a connection.
//
// Everything here is a plain value or a pure function; any thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace rz {

class SpeechStreamSessionError : public std::exception {
 public:
  // In declaration order.
  enum class Kind : uint8_t {
    relayAdmission,  // carries `status`
    handshakeFailed,  // carries `domain`, `code`
    transportFailed,  // carries `domain`, `code`
    connectionClosed,  // carries optional `closeCode`, `transportDomain`, `transportCode`
    notConfigured,
    invalidCredential,
    updateRequired,
    invalidEndpoint,
    invalidHandshake,
    handshakeTimedOut,
    unexpectedBinaryResponse,
    malformedEvent,
    provider,
    audioFormatUnavailable,
    audioBufferUnavailable,
    audioConversionFailed,
    audioBackpressure,
    eventBackpressure,
    finalizationTimedOut,
    missingSpeechComplete,
    missingFinalTranscript,
  };
  static constexpr int kCaseCount = 21;

  // Cases with payloads.
  static SpeechStreamSessionError relayAdmission(int status);
  static SpeechStreamSessionError handshakeFailed(std::string domain, int64_t code);
  static SpeechStreamSessionError transportFailed(std::string domain, int64_t code);
  static SpeechStreamSessionError connectionClosed(std::optional<int> closeCode = std::nullopt,
                                                   std::optional<std::string> transportDomain = std::nullopt,
                                                   std::optional<int64_t> transportCode = std::nullopt);
  // Any case; a payload case made this way has empty payload values.
  explicit SpeechStreamSessionError(Kind kind);
  static SpeechStreamSessionError of(Kind kind) { return SpeechStreamSessionError(kind); }

  static SpeechStreamSessionError notConfigured() { return of(Kind::notConfigured); }
  static SpeechStreamSessionError invalidCredential() { return of(Kind::invalidCredential); }
  static SpeechStreamSessionError updateRequired() { return of(Kind::updateRequired); }
  static SpeechStreamSessionError invalidEndpoint() { return of(Kind::invalidEndpoint); }
  static SpeechStreamSessionError invalidHandshake() { return of(Kind::invalidHandshake); }
  static SpeechStreamSessionError handshakeTimedOut() { return of(Kind::handshakeTimedOut); }
  static SpeechStreamSessionError unexpectedBinaryResponse() { return of(Kind::unexpectedBinaryResponse); }
  static SpeechStreamSessionError malformedEvent() { return of(Kind::malformedEvent); }
  static SpeechStreamSessionError provider() { return of(Kind::provider); }
  static SpeechStreamSessionError audioFormatUnavailable() { return of(Kind::audioFormatUnavailable); }
  static SpeechStreamSessionError audioBufferUnavailable() { return of(Kind::audioBufferUnavailable); }
  static SpeechStreamSessionError audioConversionFailed() { return of(Kind::audioConversionFailed); }
  static SpeechStreamSessionError audioBackpressure() { return of(Kind::audioBackpressure); }
  static SpeechStreamSessionError eventBackpressure() { return of(Kind::eventBackpressure); }
  static SpeechStreamSessionError finalizationTimedOut() { return of(Kind::finalizationTimedOut); }
  static SpeechStreamSessionError missingSpeechComplete() { return of(Kind::missingSpeechComplete); }
  static SpeechStreamSessionError missingFinalTranscript() { return of(Kind::missingFinalTranscript); }

  Kind kind() const { return kind_; }
  // The position of the case in declaration order.
  int errorCode() const { return static_cast<int>(kind_); }

  // Payloads; each is absent for the cases that do not carry it.
  // relayAdmission
  std::optional<int> status() const { return status_; }
  // handshakeFailed, transportFailed: the system error's domain and code.
  // connectionClosed: the transport error that accompanied the close, if any.
  const std::optional<std::string>& transportDomain() const { return domain_; }
  std::optional<int64_t> transportCode() const { return code_; }
  // connectionClosed: the WebSocket close code, if one was received.
  std::optional<int> closeCode() const { return closeCode_; }

  // The user text of the case; always one of the approved failure texts.
  std::string errorDescription() const;
  std::string userText() const { return errorDescription(); }
  // The category word printed after "category=" in the logs.
  std::string diagnosticCategory() const;
  // "transportDomain=<d> transportCode=<c> closeCode=<k>", no leading space.
  std::string diagnosticTransportFields() const;

  // Whether the failure is worth a reconnect: a relay admission refused with
  // 5xx; a handshake or transport failure with one of the POSIX or URL codes
  // of a lost or unreachable network; a close with no code or 1000, 1001,
  // 1006, 1011, 1012 or 1013 (with OSStatus as transport domain only for the
  // graceful TLS close -9805); and a handshake time-out. Never anything else.
  bool mayBeRetried() const;

  // The case name, e.g. "connectionClosed"; for logs and test output.
  static const char* name(Kind kind);
  // The case name with its payload, e.g. "connectionClosed(1006,NSURLErrorDomain,-1005)".
  const char* what() const noexcept override { return what_.c_str(); }

  friend bool operator==(const SpeechStreamSessionError& a, const SpeechStreamSessionError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.domain_ == b.domain_ && a.code_ == b.code_ &&
           a.closeCode_ == b.closeCode_;
  }

 private:
  void describe();

  Kind kind_;
  std::optional<int> status_;
  std::optional<std::string> domain_;
  std::optional<int64_t> code_;
  std::optional<int> closeCode_;
  std::string what_;
};

// A clean end of a connection that is not to be treated as a failure.
enum class SpeechStreamTerminalReceipt : uint8_t {
  webSocketNormal,  // "websocket_1000"
  secureTransportGracefulEOF,  // "tls_graceful_eof"
};

const char* rawValue(SpeechStreamTerminalReceipt receipt);

// Only `connectionClosed` can be a clean end: close code 1000, or no close
// code with the secure transport's graceful close (OSStatus -9805).
std::optional<SpeechStreamTerminalReceipt> recognizeTerminalReceipt(const SpeechStreamSessionError& error);

}  // namespace rz
