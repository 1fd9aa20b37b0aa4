#pragma once
// The line link with the parent app over standard input and output: one UTF-8
// JSON object per line in each direction.
//
// Threads:
// - a reader thread of its own waits on the input descriptor and hands every
//   chunk, in read order, to the input queue ("com.rirerezudu.helper.input"),
//   which owns the line buffer and runs all framing and decoding;
// - the output queue ("com.rirerezudu.helper.output") encodes and writes each
//   outgoing object whole, so lines never interleave;
// - the main thread runs the request handler, the task-test pause reaction,
//   the end-of-input operation and every log record of the link. The
//   requests of one chunk reach it as one run; what the main thread sends
//   during a run goes to the output queue when the run ends (or when the link
//   is detached), what other threads send goes at once.
// The main thread never reads, parses or writes the link. `start` is called
// once on the main thread; `send` may be called from any thread.
//
// The reader stops reading while too much waits to be framed, handled,
// written or logged, so a parent that writes faster than the helper answers,
// or that stops reading its answers, holds the helper's memory to a bound.
//
// Nothing else in the process reads standard input or writes standard output.
// Standard output lines are never glued: after a write that failed midway, the
// next object first ends the broken line.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ElectronHelperRequestDecoder.h"
#include "bridge/WebInterfaceEnvelope.h"
#include "bridge/WebInterfaceNativeMessage.h"
#include "platform/clock.h"

namespace rz {

namespace platform {
class SerialQueue;
}

// Every object the helper writes to the parent.
struct ElectronHelperWireOutput {
  enum class Kind { ready, historyAvailability, nativeMessage, protocolError, taskTestBusy };
  static constexpr const char* kGenericFailure = "Something went wrong. Please try again.";

  Kind kind = Kind::protocolError;
  int32_t pid = 0;                  // ready
  bool audioRecoveryReady = false;  // ready
  bool eventHistory = false;        // historyAvailability
  WebInterfaceSurface surface = WebInterfaceSurface::onboarding;  // nativeMessage
  std::optional<WebInterfaceNativeMessage> message;                // nativeMessage
  std::string errorMessage;                                        // protocolError

  static ElectronHelperWireOutput ready(int32_t pid, bool audioRecoveryReady);
  static ElectronHelperWireOutput historyAvailability(bool enabled);
  static ElectronHelperWireOutput nativeMessage(WebInterfaceSurface surface, WebInterfaceNativeMessage message);
  static ElectronHelperWireOutput protocolError(std::string message = kGenericFailure);
  static ElectronHelperWireOutput taskTestBusy();

  // Compact JSON with "protocolVersion" 1 and "bridgeVersion" 46, followed by
  // one line feed. Throws when the object cannot be encoded.
  std::string encodedLine() const;
};

// Hands decoded surface requests to the main thread in the order of their
// lines. Thread-safe `submit`; the handler is set and called on the main thread.
class ElectronHelperOrderedRequestDelivery;
class DiagnosticRateGate;

class ElectronHelperTransport : public std::enable_shared_from_this<ElectronHelperTransport> {
 public:
  // The process's standard input and output. Refusals are counted on
  // `scheduler`'s timers and what was read is handed to `mainThread`; both
  // outlive the transport and the work of its threads.
  static std::shared_ptr<ElectronHelperTransport> make(std::string expectedToken, platform::Scheduler& scheduler,
                                                       platform::TaskRunner& mainThread);
  // Other descriptors (tests, benchmarks); the transport does not close them.
  static std::shared_ptr<ElectronHelperTransport> make(std::string expectedToken, int inputFD, int outputFD,
                                                       platform::Scheduler& scheduler,
                                                       platform::TaskRunner& mainThread);
  ~ElectronHelperTransport();
  ElectronHelperTransport(const ElectronHelperTransport&) = delete;
  ElectronHelperTransport& operator=(const ElectronHelperTransport&) = delete;

  // Once, on the main thread: installs the handlers, starts reading, sends
  // "helperReady" first, then registers for the event history's availability.
  void start(std::function<void(const ElectronHelperDecodedRequest&)> onRequest, std::function<void()> onEnd,
             bool audioRecoveryReady);
  // Any thread; returns at once. A failed write is logged and the object lost.
  void send(ElectronHelperWireOutput output);
  // Termination: no request, pause or end of input reaches the main thread
  // afterwards (bytes still read are dropped), and the objects already sent
  // are written first (waiting two seconds at most). Main thread.
  void detachInput();

  // Bounds the records of surface requests that a session's allow list
  // refuses (the sessions log them); reported with the link's own counts.
  DiagnosticRateGate& rejectedRequests() { return *rejectedRequests_; }

  // The field checks for forwarded history lines (before `start`); the
  // event history's own unless a test gives others.
  void setHistoryFieldPolicy(ElectronHelperRequestDecoder::HistoryFieldPolicy policy);

  // Framing and decoding of one chunk; an empty chunk is the end of input.
  // Normally called on the input queue by the reader; tests and benchmarks
  // may call it from one thread of their own.
  void consume(std::string chunk);
  // Waits until every chunk and object queued so far has been handled and
  // written (tests, benchmarks). Not from either queue.
  void drainForTesting();

 private:
  ElectronHelperTransport(std::string expectedToken, int inputFD, int outputFD, platform::Scheduler& scheduler,
                          platform::TaskRunner& mainThread);
  void enqueue(std::string chunk);
  // Logs one refused line under its kind's gate; `kind` indexes `refusals_`.
  void reject(std::size_t kind, const std::string& description);
  // A pause adds the requests before it and its own reaction to `steps`,
  // main-thread work that runs in line order after the chunk is framed.
  void handleLine(std::string_view line, std::vector<ElectronHelperDecodedRequest>& requests,
                  std::vector<std::function<void()>>& steps);

 public:
  struct Backlog;

 private:
  struct Reader;
  struct Output;

  const std::string expectedToken_;
  const int inputFD_;
  platform::TaskRunner& mainThread_;
  std::unique_ptr<platform::SerialQueue> inputQueue_;
  std::shared_ptr<Backlog> backlog_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<ElectronHelperOrderedRequestDelivery> requestDelivery_;
  ElectronHelperRequestDecoder::HistoryFieldPolicy historyFieldPolicy_;
  std::string inputBuffer_;          // input queue only
  // The rest of a line already refused as too long is still arriving: it is
  // dropped up to its line feed, unbuffered and unanswered.
  bool discardingOverlongLine_ = false;  // input queue only
  std::function<void()> onEnd_;      // main thread
  bool inputDetached_ = false;       // main thread
  bool holdingOutput_ = false;       // main thread: a run of requests is being handled
  // Refused lines, and accepted ones, are logged a few an interval, the
  // rest counted: a parent that floods the link, with bad requests or good
  // ones, must not rotate the launch's records out of the log. Each kind of
  // refusal has a gate of its own, so a flood of one kind cannot hide
  // another.
  std::vector<std::unique_ptr<DiagnosticRateGate>> refusals_;
  std::unique_ptr<DiagnosticRateGate> acceptances_;
  std::unique_ptr<DiagnosticRateGate> rejectedRequests_;
  std::unique_ptr<Reader> reader_;
};

// Hands decoded surface requests to the main thread in the order of their
// lines. Thread-safe `submit`; the handler is set and called on the main thread.
// A request counts in the link's backlog (when given) until it has been handled.
class ElectronHelperOrderedRequestDelivery : public std::enable_shared_from_this<ElectronHelperOrderedRequestDelivery> {
 public:
  // Runs are handed to `mainThread`, which outlives the delivery.
  explicit ElectronHelperOrderedRequestDelivery(platform::TaskRunner& mainThread) : mainThread_(mainThread) {}
  std::function<void(const ElectronHelperDecodedRequest&)> handler;
  // Called around each run of requests handled in one main-thread turn.
  std::function<void()> runStarts;
  std::function<void()> runEnds;
  void submit(ElectronHelperDecodedRequest request,
              std::shared_ptr<ElectronHelperTransport::Backlog> backlog = nullptr);
  // Hands `requests` over as one run, in their order.
  void submitAll(std::vector<ElectronHelperDecodedRequest> requests,
                 std::shared_ptr<ElectronHelperTransport::Backlog> backlog = nullptr);
  // The same run, for the caller to run on the main thread with other work.
  std::function<void()> runOf(std::vector<ElectronHelperDecodedRequest> requests,
                              std::shared_ptr<ElectronHelperTransport::Backlog> backlog = nullptr);

 private:
  platform::TaskRunner& mainThread_;
};

}  // namespace rz
