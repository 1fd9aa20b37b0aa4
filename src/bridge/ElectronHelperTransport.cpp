#include "bridge/ElectronHelperTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "eventhistory/UnifiedEventHistory.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "foundation/DiagnosticLogHold.h"
#include "foundation/DiagnosticRateGate.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/memory_release.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/settings_reading.h"
#include "services/AppUpdateAdmission.h"

namespace rz {

namespace {

constexpr std::size_t kReadChunkBytes = 65'536;
constexpr std::chrono::milliseconds kTerminationWriteBound{2'000};
// Work the link may hold before it stops reading: chunks not yet framed,
// requests not yet handled on the main thread, objects not yet written, and
// log records not yet written. One chunk may still yield a few hundred
// requests; with answers of a kilobyte or two the link stays within a few
// megabytes however fast the parent writes and however slowly it reads.
// The bound is more than one chunk's requests, so the next chunk is read and
// framed while the last one's answers are made and written; below that the
// stages took turns instead of running side by side.
constexpr std::size_t kMaximumBacklog = 512;
constexpr std::size_t kMaximumUnframedBytes = 4 * kReadChunkBytes;
constexpr std::size_t kMaximumLogBacklog = 1'024;
// The log's queue does not signal when it shrinks, nor does a parent that
// closes its end; the waiting reader looks again this often.
constexpr std::chrono::milliseconds kBacklogRecheck{5};
// A burst's freed memory goes back to the system once the link has had
// nothing to do for this long (and the log has written every record).
constexpr std::chrono::milliseconds kQuietBeforeMemoryRelease{50};
// Refused lines of one kind logged one by one in a minute; beyond that a
// count a minute. A parent that keeps sending bad lines then adds about four
// kilobytes of log a minute for each kind it sends, where each refusal would
// otherwise add a record.
constexpr int64_t kRefusalsLoggedPerInterval = 20;
constexpr platform::Duration kRefusalInterval = std::chrono::minutes(1);
// Accepted requests the same way, with more room: the parent app's own use
// (a surface opened, a few settings changed) stays within it, record by
// record, and a parent gone wild adds a count a minute.
constexpr int64_t kAcceptancesLoggedPerInterval = 60;
constexpr platform::Duration kAcceptanceInterval = std::chrono::minutes(1);
// Requests a surface's allow list refuses, as few as refused lines: a page
// sends only what its surface allows, so each refusal is a fault worth a
// record, and a page that loops on one is told by the count.
constexpr int64_t kRejectedRequestsLoggedPerInterval = 20;
constexpr platform::Duration kRejectedRequestInterval = std::chrono::minutes(1);

// A gate that lets `limit` records an interval through and then logs how
// many it held back as `<countLine> reason=suppressed count=N unit=events`,
// followed by `qualifier` (which says what was held back, when the line
// alone does not).
// The scheduler is not owned: it outlives the transport.
std::unique_ptr<DiagnosticRateGate> makeSuppressionGate(int64_t limit, platform::Duration interval,
                                                        platform::Scheduler& scheduler,
                                                        platform::TaskRunner& mainThread, std::string countLine,
                                                        DiagnosticLevel level, std::string qualifier = {}) {
  return std::make_unique<DiagnosticRateGate>(
      limit, interval, std::shared_ptr<platform::Scheduler>(std::shared_ptr<platform::Scheduler>(), &scheduler),
      mainThread, [countLine = std::move(countLine), qualifier = std::move(qualifier), level](int64_t suppressed) {
        Diagnostics::shared().record(countLine + " reason=suppressed count=" + std::to_string(suppressed) +
                                         " unit=events" + qualifier,
                                     level);
      });
}

// The kinds of refusal, each gated on its own, named in its count by a word
// the event history keeps. Indexes into the transport's gates.
enum RefusalKind : std::size_t {
  kOversized,
  kMalformed,
  kUnauthenticated,
  kUnexpectedField,
  kUnreadableJSON,         // text the JSON reader refuses
  kUnsupportedVersion,
  kMissingEnabledValue,
  kUnexpectedEnabledValue,
  kRefusedAction,          // an action the envelope check itself refuses
  kRefusedHistoryLine,
  kRefusalKinds,
};
constexpr const char* kRefusalKindWords[kRefusalKinds] = {
    "oversizedMessage", "malformedMessage",       "unauthenticated",        "unexpectedField", "invalidInput",
    "unsupported",      "missingEnabledValue",    "unexpectedEnabledValue", "rejected",        "history",
};

std::size_t refusalKind(ElectronHelperProtocolError::Kind kind) {
  using Kind = ElectronHelperProtocolError::Kind;
  switch (kind) {
    case Kind::oversizedMessage: return kOversized;
    case Kind::malformedMessage: return kMalformed;
    case Kind::unauthenticated: return kUnauthenticated;
    case Kind::unexpectedField: return kUnexpectedField;
  }
  return kMalformed;
}

std::size_t refusalKind(const std::exception& error) {
  if (const auto* link = dynamic_cast<const ElectronHelperProtocolError*>(&error)) return refusalKind(link->kind());
  if (dynamic_cast<const ElectronHelperJSONError*>(&error)) return kUnreadableJSON;
  if (const auto* bridge = dynamic_cast<const WebInterfaceBridgeError*>(&error)) {
    using Kind = WebInterfaceBridgeError::Kind;
    switch (bridge->kind()) {
      case Kind::unsupportedVersion: return kUnsupportedVersion;
      case Kind::malformedMessage: return kMalformed;
      case Kind::missingEnabledValue: return kMissingEnabledValue;
      case Kind::unexpectedEnabledValue: return kUnexpectedEnabledValue;
      case Kind::actionNotAllowed:
      case Kind::unavailableAction: return kRefusedAction;
    }
  }
  return kMalformed;
}

std::string describe(const std::exception& error) {
  if (const auto* bridge = dynamic_cast<const WebInterfaceBridgeError*>(&error)) return bridge->errorDescription();
  return error.what();
}

}  // namespace

// ---- Backlog

// Counts the link's pending work; the reader waits while there is too much.
// Every request and every answer passes here, on three threads, so the
// counts are kept without the lock; the lock is taken only to wake a reader
// that waits (it announces itself, then looks at the counts once more).
struct ElectronHelperTransport::Backlog {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::size_t> pending{0};
  std::atomic<std::size_t> unframedBytes{0};  // read, not yet cut into lines
  std::atomic<bool> readerWaiting{false};
  bool stopped = false;  // guarded by mutex
  std::shared_ptr<const std::atomic<std::size_t>> logBacklog;  // set at start

  static void takeAway(std::atomic<std::size_t>& count, std::size_t amount) {
    std::size_t current = count.load();
    while (!count.compare_exchange_weak(current, current - std::min(amount, current))) {
    }
  }
  void add() { pending.fetch_add(1); }
  void remove() {
    takeAway(pending, 1);
    wakeReaderIfRoom();
  }
  void addInput(std::size_t bytes) { unframedBytes.fetch_add(bytes); }
  void removeInput(std::size_t bytes) {
    takeAway(unframedBytes, bytes);
    wakeReaderIfRoom();
  }
  bool full() const { return pending.load() >= kMaximumBacklog || unframedBytes.load() >= kMaximumUnframedBytes; }
  bool logFull() const { return logBacklog && logBacklog->load(std::memory_order_relaxed) >= kMaximumLogBacklog; }
  bool linkIdle() const { return pending.load() == 0 && unframedBytes.load() == 0; }
  bool anyWork() const {
    return !linkIdle() || (logBacklog && logBacklog->load(std::memory_order_relaxed) > 0);
  }
  // Wakes only a reader that waits, and only once there is room: most items
  // come and go while the reader is busy reading.
  void wakeReaderIfRoom() {
    if (!readerWaiting.load() || full()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!readerWaiting.exchange(false)) return;
    }
    changed.notify_one();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    changed.notify_all();
  }
  // Reader thread: returns once there is room (true) or the reader stops.
  // A parent that has closed its end is read on regardless: what it left in
  // the pipe is bounded by the pipe, and its end must be seen even when it
  // never reads the answers.
  bool waitForRoom(int inputFD) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopped) return false;
      if (!full() && !logFull()) return true;
      readerWaiting.store(true);
      // Room made between the look above and the announcement woke no one.
      if (!full() && !logFull()) {
        readerWaiting.store(false);
        return true;
      }
      changed.wait_for(lock, kBacklogRecheck);
      readerWaiting.store(false);
      pollfd input{inputFD, 0, 0};
      if (::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL))) return !stopped;
    }
  }
};

// ---- Ordered delivery

void ElectronHelperOrderedRequestDelivery::submit(ElectronHelperDecodedRequest request,
                                                  std::shared_ptr<ElectronHelperTransport::Backlog> backlog) {
  std::vector<ElectronHelperDecodedRequest> requests;
  requests.push_back(std::move(request));
  submitAll(std::move(requests), std::move(backlog));
}

void ElectronHelperOrderedRequestDelivery::submitAll(std::vector<ElectronHelperDecodedRequest> requests,
                                                     std::shared_ptr<ElectronHelperTransport::Backlog> backlog) {
  if (requests.empty()) return;
  mainThread_.post(runOf(std::move(requests), std::move(backlog)));
}

std::function<void()> ElectronHelperOrderedRequestDelivery::runOf(
    std::vector<ElectronHelperDecodedRequest> requests, std::shared_ptr<ElectronHelperTransport::Backlog> backlog) {
  if (requests.empty()) return [] {};
  std::weak_ptr<ElectronHelperOrderedRequestDelivery> weak = weak_from_this();
  if (backlog) {
    for (std::size_t i = 0; i < requests.size(); ++i) backlog->add();
  }
  return [weak, backlog = std::move(backlog), requests = std::move(requests)] {
    // Every request leaves the backlog, handled or not.
    struct Done {
      ElectronHelperTransport::Backlog* backlog;
      std::size_t left;
      ~Done() {
        for (; backlog && left > 0; --left) backlog->remove();
      }
    } done{backlog.get(), requests.size()};
    auto self = weak.lock();
    if (!self) return;
    struct Run {
      ElectronHelperOrderedRequestDelivery& delivery;
      explicit Run(ElectronHelperOrderedRequestDelivery& d) : delivery(d) {
        if (delivery.runStarts) delivery.runStarts();
      }
      ~Run() {
        if (delivery.runEnds) delivery.runEnds();
      }
    } run(*self);
    for (const auto& request : requests) {
      // A handler may end the link (and clear itself) part-way through.
      if (!self->handler) return;
      self->handler(request);
      if (done.backlog) done.backlog->remove();
      --done.left;
    }
  };
}

// ---- Output

// Held by every write job (not the transport), so objects queued before the
// transport went away are still written.
struct ElectronHelperTransport::Output {
  explicit Output(int fd) : fd(fd), queue("com.rirerezudu.helper.output") {}

  // Output queue only. Writes the whole of `size` bytes or reports why not,
  // with `done` the bytes that went out.
  std::optional<std::string> write(const char* data, std::size_t size, std::size_t& done) {
    done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd waiting{fd, POLLOUT, 0};
        ::poll(&waiting, 1, -1);
        continue;
      }
      return std::string(std::strerror(n < 0 ? errno : EIO));
    }
    return std::nullopt;
  }

  // Waits, at most `bound`, until every object queued so far is written.
  void waitUntilWritten(const std::shared_ptr<Output>& self, const std::shared_ptr<Backlog>& backlog,
                        std::chrono::milliseconds bound) {
    handOff(self, backlog);
    auto written = std::make_shared<std::promise<void>>();
    auto future = written->get_future();
    queue.post([written] { written->set_value(); });
    future.wait_for(bound);
  }

  // Any thread. Objects wait here for the output queue, which takes them all
  // at once: a parent sending faster than one object at a time then costs
  // one hand-off between threads per batch, not per object.
  // `wake` false leaves the object waiting until the next hand-off (or until
  // a drain already under way takes it).
  void add(ElectronHelperWireOutput object, const std::shared_ptr<Output>& self,
           const std::shared_ptr<Backlog>& backlog, bool wake) {
    bool schedule = false;
    {
      std::lock_guard guard(pendingLock);
      pending.push_back(std::move(object));
      schedule = wake && !drainScheduled;
      if (schedule) drainScheduled = true;
    }
    if (schedule) queue.post([self, backlog] { self->drain(*backlog); });
  }

  // Any thread. Has what waits written.
  void handOff(const std::shared_ptr<Output>& self, const std::shared_ptr<Backlog>& backlog) {
    bool schedule = false;
    {
      std::lock_guard guard(pendingLock);
      schedule = !pending.empty() && !drainScheduled;
      if (schedule) drainScheduled = true;
    }
    if (schedule) queue.post([self, backlog] { self->drain(*backlog); });
  }

  // Output queue only. Writes what waits, in order, until nothing does.
  void drain(Backlog& backlog) {
    for (;;) {
      {
        std::lock_guard guard(pendingLock);
        if (pending.empty()) {
          drainScheduled = false;
          break;
        }
        writing.swap(pending);
      }
      if (memoryRelease) memoryRelease->noteActivity();
      for (std::size_t next = 0; next < writing.size();) {
        const std::size_t first = next;
        next = writeBatch(first);
        for (std::size_t i = first; i < next; ++i) backlog.remove();
      }
      writing.clear();
    }
    if (memoryRelease && backlog.linkIdle()) memoryRelease->noteQuiet();
  }

  // Output queue only. The lines of `writing` from `first` on, up to about
  // kBatchBytes, go out in one write: a write per answer was most of the
  // link's system time. Answers `first` past the last object taken. A line
  // cut short still has the next object start by ending it, so the parent
  // loses that object only and never reads two glued together; after a
  // failure the rest of the batch is written object by object, as each would
  // have been alone.
  std::size_t writeBatch(std::size_t first) {
    batch.clear();
    ends.clear();
    std::size_t next = first;
    for (; next < writing.size() && (next == first || batch.size() < kBatchBytes); ++next) {
      const std::size_t start = batch.size();
      try {
        if (brokenLine) batch.push_back('\n');
        brokenLine = false;
        batch += writing[next].encodedLine();
      } catch (const std::exception& error) {
        batch.resize(start);
        recordFailure(error.what());
      }
      ends.push_back(batch.size());
    }
    std::size_t done = 0;
    auto failure = write(batch.data(), batch.size(), done);
    if (!failure) return next;
    // Objects wholly out before the failure are delivered; the one it cut
    // fails; the rest are tried alone.
    std::size_t start = 0;
    std::size_t i = 0;
    for (; i < ends.size() && ends[i] <= done; ++i) start = ends[i];
    if (i < ends.size()) {
      if (done > start) brokenLine = true;
      recordFailure(*failure);
      start = ends[i++];
    }
    for (; i < ends.size(); ++i) {
      const std::size_t end = ends[i];
      if (end == start) continue;  // not encoded; already recorded
      std::string line;
      if (brokenLine) line.push_back('\n');
      brokenLine = false;
      line.append(batch, start, end - start);
      std::size_t written = 0;
      if (auto again = write(line.data(), line.size(), written)) {
        if (written > 0) brokenLine = true;
        recordFailure(*again);
      }
      start = end;
    }
    return next;
  }

  static void recordFailure(const std::string& failure) {
    Diagnostics::shared().record("[ElectronHelperIPC] direction=out failed error=" + failure, DiagnosticLevel::error);
  }

  const int fd;
  platform::SerialQueue queue;
  bool brokenLine = false;  // output queue only
  std::mutex pendingLock;
  // Two lists that trade places, so both keep their room: an object is over
  // a kilobyte, and a fresh allocation for each one cost the main thread
  // more than building it. Both are bounded by the backlog.
  std::vector<ElectronHelperWireOutput> pending;  // guarded by pendingLock
  std::vector<ElectronHelperWireOutput> writing;  // output queue only
  // The lines of one write and where each object's line ends in it.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string batch;                 // output queue only
  std::vector<std::size_t> ends;     // output queue only
  bool drainScheduled = false;                   // guarded by pendingLock
  std::shared_ptr<platform::QuietMemoryRelease> memoryRelease;  // set before the first object
};

// ---- Reader

// A thread of its own waits on the input descriptor; a wake descriptor stops
// it. The state lives as long as the thread, which may outlive the transport
// (when the transport's last owner lets go on the reader thread itself).
struct ElectronHelperTransport::Reader {
  struct State {
    int inputFD = -1;
    int wakeFD = -1;
    std::atomic<bool> stopped{false};
    std::shared_ptr<Backlog> backlog;
    ~State() {
      if (wakeFD >= 0) ::close(wakeFD);
    }
  };

  Reader(int inputFD, std::shared_ptr<Backlog> backlog, std::weak_ptr<ElectronHelperTransport> transport)
      : state(std::make_shared<State>()) {
    state->inputFD = inputFD;
    state->backlog = std::move(backlog);
    state->wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread = std::thread([state = state, transport = std::move(transport)] { run(*state, transport); });
  }

  ~Reader() { stop(); }

  void stop() {
    if (!thread.joinable()) return;
    state->stopped = true;
    state->backlog->stop();
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state->wakeFD, &one, sizeof one);
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  static void run(State& state, const std::weak_ptr<ElectronHelperTransport>& transport) {
    // Not zero-filled: only the pages a read fills are touched, and an idle
    // link's messages are a few hundred bytes.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
    while (!state.stopped) {
      // Too much waiting to be handled or written: leave the rest in the
      // pipe, so that a parent writing faster than it reads waits instead.
      if (!state.backlog->waitForRoom(state.inputFD)) return;
      pollfd fds[2] = {{state.inputFD, POLLIN, 0}, {state.wakeFD, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (state.stopped || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(state.inputFD, buffer.get(), kReadChunkBytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // A read error ends the link like the end of input does.
      const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (auto strong = transport.lock()) strong->enqueue(std::string(buffer.get(), count));
      // At the end of input every further read would be empty at once: one
      // end is reported and reading stops.
      if (count == 0) return;
    }
  }

  std::shared_ptr<State> state;
  std::thread thread;
};

// ---- Transport

std::shared_ptr<ElectronHelperTransport> ElectronHelperTransport::make(std::string expectedToken,
                                                                       platform::Scheduler& scheduler,
                                                                       platform::TaskRunner& mainThread) {
  return make(std::move(expectedToken), STDIN_FILENO, STDOUT_FILENO, scheduler, mainThread);
}

std::shared_ptr<ElectronHelperTransport> ElectronHelperTransport::make(std::string expectedToken, int inputFD,
                                                                       int outputFD, platform::Scheduler& scheduler,
                                                                       platform::TaskRunner& mainThread) {
  return std::shared_ptr<ElectronHelperTransport>(
      new ElectronHelperTransport(std::move(expectedToken), inputFD, outputFD, scheduler, mainThread));
}

ElectronHelperTransport::ElectronHelperTransport(std::string expectedToken, int inputFD, int outputFD,
                                                 platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : expectedToken_(std::move(expectedToken)),
      inputFD_(inputFD),
      mainThread_(mainThread),
      inputQueue_(std::make_unique<platform::SerialQueue>("com.rirerezudu.helper.input")),
      backlog_(std::make_shared<Backlog>()),
      output_(std::make_shared<Output>(outputFD)),
      requestDelivery_(std::make_shared<ElectronHelperOrderedRequestDelivery>(mainThread)),
      // A forwarded timeline's fields are kept only as the history keeps a
      // logged record's: the same checks judge every field it stores.
      historyFieldPolicy_([](const std::string& key, const std::string& value) {
        return UnifiedHistoryPolicy::field(key, value);
      }),
      acceptances_(makeSuppressionGate(kAcceptancesLoggedPerInterval, kAcceptanceInterval, scheduler, mainThread,
                                       "[ElectronHelperIPC] direction=in accepted=true", DiagnosticLevel::notice)),
      rejectedRequests_(makeSuppressionGate(kRejectedRequestsLoggedPerInterval, kRejectedRequestInterval, scheduler,
                                            mainThread, "[WebInterface] request rejected",
                                            DiagnosticLevel::warning)) {
  refusals_.reserve(kRefusalKinds);
  for (const char* word : kRefusalKindWords) {
    refusals_.push_back(makeSuppressionGate(kRefusalsLoggedPerInterval, kRefusalInterval, scheduler, mainThread,
                                            "[ElectronHelperIPC] direction=in accepted=false",
                                            DiagnosticLevel::warning, std::string(" kind=") + word));
  }
  output_->memoryRelease = platform::QuietMemoryRelease::make(
      output_->queue, kQuietBeforeMemoryRelease, [backlog = std::weak_ptr<Backlog>(backlog_)] {
        auto strong = backlog.lock();
        return strong && strong->anyWork();
      });
}

ElectronHelperTransport::~ElectronHelperTransport() = default;

void ElectronHelperTransport::setHistoryFieldPolicy(ElectronHelperRequestDecoder::HistoryFieldPolicy policy) {
  historyFieldPolicy_ = std::move(policy);
}

void ElectronHelperTransport::start(std::function<void(const ElectronHelperDecodedRequest&)> onRequest,
                                    std::function<void()> onEnd, bool audioRecoveryReady) {
  RZ_ASSERT_MAIN_THREAD();
  // A parent that has gone away must surface as a failed write, not kill the
  // helper.
  ::signal(SIGPIPE, SIG_IGN);
  // The answers to a run of requests go to the output queue together once
  // the run is handled: waking that queue's thread for every answer cost the
  // main thread more than making the answer.
  // For the same reason the run's log records go to the log's queue
  // together, and its answers read the settings as of the run's start: one
  // look at the settings folders per run, not one per answer. A request read
  // with the run is answered with the settings of a moment after it arrived.
  std::weak_ptr<ElectronHelperTransport> weakSelf = weak_from_this();
  // A handler that turns the main loop may start a run inside a run.
  struct RunHold {
    platform::SettingsReading reading;
    DiagnosticLogHold records;
  };
  auto held = std::make_shared<std::vector<std::unique_ptr<RunHold>>>();
  requestDelivery_->runStarts = [weakSelf, held] {
    if (auto self = weakSelf.lock()) self->holdingOutput_ = true;
    held->push_back(std::make_unique<RunHold>());
  };
  requestDelivery_->runEnds = [weakSelf, held] {
    if (!held->empty()) held->pop_back();
    if (auto self = weakSelf.lock()) {
      self->holdingOutput_ = false;
      self->output_->handOff(self->output_, self->backlog_);
    }
  };
  requestDelivery_->handler = [onRequest = std::move(onRequest)](const ElectronHelperDecodedRequest& request) {
    if (request.logged) {
      Diagnostics::shared().record(std::string("[ElectronHelperIPC] direction=in accepted=true surface=") +
                                   rawText(request.surface) + " action=" + rawText(request.message.payload.action));
    }
    if (onRequest) onRequest(request);
  };
  onEnd_ = std::move(onEnd);
  // "helperReady" is queued before the first byte is read, so no answer to
  // an early line can overtake it.
  send(ElectronHelperWireOutput::ready(platform::process::pid(), audioRecoveryReady));
  backlog_->logBacklog = Diagnostics::shared().persistentLog().backlogCounter();
  if (!reader_) reader_ = std::make_unique<Reader>(inputFD_, backlog_, weak_from_this());
  if (auto history = UnifiedEventHistory::shared()) {
    std::weak_ptr<ElectronHelperTransport> weak = weak_from_this();
    history->observeAvailability([weak](bool enabled) {
      if (auto self = weak.lock()) self->send(ElectronHelperWireOutput::historyAvailability(enabled));
    });
  }
  Diagnostics::shared().record("[ElectronHelperIPC] state=ready protocol=" +
                               std::to_string(ElectronHelperProtocol::kProtocolVersion) +
                               " bridge=" + std::to_string(kWebBridgeVersion));
}

void ElectronHelperTransport::detachInput() {
  RZ_ASSERT_MAIN_THREAD();
  inputDetached_ = true;
  requestDelivery_->handler = nullptr;
  onEnd_ = nullptr;
  if (reader_) reader_->stop();
  // The counts of lines not logged are written before the process ends.
  for (const auto& gate : refusals_) gate->reportNow();
  acceptances_->reportNow();
  rejectedRequests_->reportNow();
  // The last answers (an action result, a busy answer) reach the parent
  // before the process ends; a parent that stopped reading cannot hold the
  // termination for longer than the bound.
  holdingOutput_ = false;
  output_->waitUntilWritten(output_, backlog_, kTerminationWriteBound);
}

void ElectronHelperTransport::send(ElectronHelperWireOutput object) {
  backlog_->add();
  const bool hold = mainThread_.runsTasksOnCurrentThread() && holdingOutput_;
  output_->add(std::move(object), output_, backlog_, !hold);
}

void ElectronHelperTransport::enqueue(std::string chunk) {
  auto self = shared_from_this();
  const std::size_t bytes = chunk.size();
  backlog_->addInput(bytes);
  inputQueue_->post([self, bytes, chunk = std::move(chunk)]() mutable {
    self->consume(std::move(chunk));
    self->backlog_->removeInput(bytes);
  });
}

void ElectronHelperTransport::reject(std::size_t kind, const std::string& description) {
  if (!refusals_[kind]->admit()) return;
  Diagnostics::shared().record("[ElectronHelperIPC] direction=in accepted=false error=" + description,
                               DiagnosticLevel::error);
}

void ElectronHelperTransport::consume(std::string chunk) {
  if (chunk.empty()) {
    std::weak_ptr<ElectronHelperTransport> weak = weak_from_this();
    mainThread_.post([weak] {
      auto self = weak.lock();
      if (self && !self->inputDetached_ && self->onEnd_) self->onEnd_();
    });
    return;
  }
  // A line refused as too long is refused once, as a whole: the rest of it
  // is dropped up to its line feed. Judged on its own, each further 64 KiB of
  // it would be refused and answered again, and its last piece read as a
  // request of its own, which a parent could fill with one.
  std::string_view fresh = chunk;
  if (discardingOverlongLine_) {
    const auto end = fresh.find('\n');
    if (end == std::string_view::npos) return;
    fresh.remove_prefix(end + 1);
    discardingOverlongLine_ = false;
  }
  inputBuffer_ += fresh;
  if (inputBuffer_.size() > ElectronHelperRequestDecoder::kMaximumLineBytes &&
      inputBuffer_.find('\n') == std::string::npos) {
    inputBuffer_.clear();
    inputBuffer_.shrink_to_fit();
    discardingOverlongLine_ = true;
    reject(kOversized, ElectronHelperProtocolError::description(ElectronHelperProtocolError::Kind::oversizedMessage));
    send(ElectronHelperWireOutput::protocolError());
    return;
  }
  // The requests of one chunk reach the main thread as one run.
  std::vector<ElectronHelperDecodedRequest> requests;
  // A request is large; growing the list moved each one several times.
  requests.reserve(static_cast<std::size_t>(std::count(inputBuffer_.begin(), inputBuffer_.end(), '\n')));
  std::vector<std::function<void()>> steps;
  std::size_t start = 0;
  for (auto end = inputBuffer_.find('\n'); end != std::string::npos; end = inputBuffer_.find('\n', start)) {
    std::string_view line(inputBuffer_.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    handleLine(line, requests, steps);
  }
  inputBuffer_.erase(0, start);
  if (steps.empty()) {
    requestDelivery_->submitAll(std::move(requests), backlog_);
    return;
  }
  // A chunk with a pause goes to the main thread whole, in one turn: a pause
  // that ends the helper must not start its termination (which stops the
  // link) before the lines read with it have been handed over, or a second
  // pause already read would get no answer, depending on thread timing.
  steps.push_back(requestDelivery_->runOf(std::move(requests), backlog_));
  mainThread_.post([steps = std::move(steps)] {
    for (const auto& step : steps) step();
  });
}

void ElectronHelperTransport::handleLine(std::string_view line, std::vector<ElectronHelperDecodedRequest>& requests,
                                         std::vector<std::function<void()>>& steps) {
  const auto onEvent = [](const DiagnosticEvent& event) {
    if (auto history = UnifiedEventHistory::shared()) history->appendExternal(event);
  };
  const auto onRejected = [this] {
    if (!refusals_[kRefusedHistoryLine]->admit()) return;
    Diagnostics::shared().record("[ElectronHelperIPC] direction=in accepted=false reason=malformedMessage",
                                 DiagnosticLevel::warning);
  };
  ElectronHelperRequestDecoder::Routed routed;
  try {
    routed = ElectronHelperRequestDecoder::route(line, expectedToken_, onEvent, onRejected, historyFieldPolicy_);
  } catch (const std::exception& error) {
    reject(refusalKind(error), describe(error));
    send(ElectronHelperWireOutput::protocolError());
    return;
  } catch (...) {
    reject(kMalformed, ElectronHelperProtocolError::description(ElectronHelperProtocolError::Kind::malformedMessage));
    send(ElectronHelperWireOutput::protocolError());
    return;
  }
  if (routed.kind == ElectronHelperRequestDecoder::LineKind::history) return;
  if (routed.kind == ElectronHelperRequestDecoder::LineKind::taskTestPause) {
    // The requests before the pause reach the main thread before it.
    steps.push_back(requestDelivery_->runOf(std::exchange(requests, {}), backlog_));
    std::weak_ptr<ElectronHelperTransport> weak = weak_from_this();
    steps.push_back([weak] {
      auto self = weak.lock();
      if (self && self->inputDetached_) return;
      auto& admission = AppUpdateAdmission::shared();
      if (!admission.restartCommitted && !admission.isBusy()) {
        admission.restartCommitted = true;
        Diagnostics::shared().record("[TaskTest] phase=everyday_helper_stopping activeWork=false");
        Diagnostics::shared().persistentLog().flush();
        platform::Application::shared().terminate();
      } else if (self) {
        self->send(ElectronHelperWireOutput::taskTestBusy());
      }
    });
    return;
  }
  routed.request->logged = acceptances_->admit();
  requests.push_back(std::move(*routed.request));
}

void ElectronHelperTransport::drainForTesting() {
  inputQueue_->drain();
  output_->queue.drain();
}

}  // namespace rz
