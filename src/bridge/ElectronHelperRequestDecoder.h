#pragma once
// What one line from the parent app is, and whether it may be acted on.
//
// Three shapes are tried in a fixed order: a history line (the parent's own
// event for the unified event history), a task-test pause line, and a surface
// request carrying one action envelope of a web page. Each carries the link
// secret, compared in constant time. Nothing here holds state; every function
// may run on any thread (the link runs them on its input queue).
//
// The secret never appears in an error description: texts of the JSON
// reader are cut before the excerpt of the input they quote.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/WebInterfaceEnvelope.h"
#include "foundation/DiagnosticEvent.h"

namespace rz {

// The link's own refusals. The description goes to the helper's log only;
// the parent always sees the same generic text.
class ElectronHelperProtocolError : public std::runtime_error {
 public:
  enum class Kind { oversizedMessage, malformedMessage, unauthenticated, unexpectedField };
  explicit ElectronHelperProtocolError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const ElectronHelperProtocolError& other) const { return kind_ == other.kind_; }
  static const char* description(Kind kind);

 private:
  Kind kind_;
};

// The JSON reader's refusal of text that is not JSON (or nests too deeply, or
// holds a number the reader cannot represent). `what()` is the reader's own
// description without any excerpt of the input.
class ElectronHelperJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An accepted surface request.
struct ElectronHelperDecodedRequest {
  WebInterfaceSurface surface = WebInterfaceSurface::onboarding;
  WebInterfaceActionEnvelope message;
  // Whether the request's records go to the log: a flood of requests is
  // logged a few an interval and counted, the link's line and the action's
  // line alike.
  bool logged = true;
};

struct ElectronHelperRequestDecoder {
  static constexpr std::size_t kMaximumLineBytes = 65'536;
  static constexpr std::size_t kMaximumHistoryLineBytes = 8'192;
  static constexpr std::size_t kMaximumHistoryDetailBytes = 4'096;
  static constexpr std::size_t kMaximumHistoryTimestampBytes = 32;
  static constexpr std::size_t kMaximumHistoryStageBytes = 64;
  static constexpr std::size_t kHistoryFieldScanPieces = 24;
  static constexpr std::size_t kMinimumTokenBytes = 32;
  // Deeper JSON is refused by the reader; no shape nests more than a few levels.
  static constexpr int kMaximumJSONDepth = 64;

  // The event history's field contract: the value to keep for a key, or
  // nothing. Supplied by the history; the default keeps nothing.
  using HistoryFieldPolicy =
      std::function<std::optional<std::string>(const std::string& key, const std::string& value)>;

  // True only for equal UTF-8 bytes of equal length, at least 32; the time
  // taken depends only on the length.
  static bool securelyMatches(std::string_view provided, std::string_view expected);

  // True when the line is a history line for this helper; it has then called
  // exactly one of `onEvent` / `onRejected`, synchronously.
  static bool consumeHistory(std::string_view line, const std::string& expectedToken,
                             const std::function<void(const DiagnosticEvent&)>& onEvent,
                             const std::function<void()>& onRejected,
                             const HistoryFieldPolicy& fieldPolicy = {});
  // The event of a valid history line; nothing for a line over 8,192 bytes or
  // without a "history" key; throws ElectronHelperJSONError or
  // ElectronHelperProtocolError(malformedMessage) otherwise.
  static std::optional<DiagnosticEvent> history(std::string_view line, const std::string& expectedToken,
                                                const HistoryFieldPolicy& fieldPolicy = {});
  // True for a valid task-test pause line. Never throws.
  static bool taskTestPause(std::string_view line, const std::string& expectedToken);
  // A surface request; throws ElectronHelperProtocolError,
  // WebInterfaceBridgeError or ElectronHelperJSONError.
  static ElectronHelperDecodedRequest decode(std::string_view line, const std::string& expectedToken);

  // What `consumeHistory`, `taskTestPause` and `decode` do in turn, with the
  // line read once: a history line has gone to the callbacks; a request is
  // returned (or thrown for, as `decode` throws).
  enum class LineKind { history, taskTestPause, request };
  struct Routed {
    LineKind kind = LineKind::request;
    std::optional<ElectronHelperDecodedRequest> request;
  };
  static Routed route(std::string_view line, const std::string& expectedToken,
                      const std::function<void(const DiagnosticEvent&)>& onEvent,
                      const std::function<void()>& onRejected, const HistoryFieldPolicy& fieldPolicy = {});
};

struct ElectronHelperProtocol {
  static constexpr int kProtocolVersion = 1;
  // The parent's shell session id unchanged when it has 16 to 64 UTF-8 bytes,
  // each scalar a letter, mark or number of any script, "_" or "-";
  // "invalid" otherwise (also when absent).
  static std::string boundedShellSessionID(const std::optional<std::string>& value);
};

}  // namespace rz
