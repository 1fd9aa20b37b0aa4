#pragma once
// How a failure of the alternate provider's lanes is written in the
// transport log line, and which socket ends of an automatic-turns stream are
// the provider's documented normal close rather than a failure.
//
// Pure functions; any thread.

#include <exception>
#include <string>

namespace rz {

struct AlternateSpeechFailureDiagnostic {
  // The error's description as the lanes' user messages carry it.
  static std::string description(std::exception_ptr error);
  // "category=<word>" for an account error; otherwise "type=<type>
  // domain=<domain> code=<code>", with " webSocketCloseCode=<code>" for a
  // receive failure that carries one (type, domain and code are then its
  // underlying error's).
  static std::string value(std::exception_ptr error);
};

struct AlternateSpeechAutomaticServerClosePolicy {
  // Close code 1000 after the socket opened; without a close code, the
  // socket-not-connected POSIX error (57).
  static bool matches(std::exception_ptr error);
};

}  // namespace rz
