#include "reporting/DictationFeedback.h"


#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include <zlib.h>

#include <set>

#include <nlohmann/json.hpp>

#include "foundation/DiagnosticEvent.h"
#include "foundation/HandedServices.h"
#include "foundation/KeptDeflateStream.h"
#include "platform/cancellation.h"
#include "platform/text.h"
#include "platform/native_error.h"
#include "platform/random.h"

namespace rz {

namespace {

constexpr double kSecondsFrom1970To2001 = 978307200.0;
// No stored event comes near this; a blob claiming more is damaged.
constexpr uint64_t kMaximumEventBytes = 1ull << 30;

const std::set<std::string>& textBearingKinds() {
  static const std::set<std::string> kinds{"recognition_revision", "recognition_evidence", "recognition_checkpoint",
                                           "presentation",         "presentation_rendered", "terminal_callback",
                                           "send_visible_snapshot", "delivery_requested"};
  return kinds;
}

double secondsSince2001(platform::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() - kSecondsFrom1970To2001;
}

platform::WallTime wallTime(double secondsSince2001) {
  return platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
      std::chrono::duration<double>(secondsSince2001 + kSecondsFrom1970To2001)));
}

constexpr int kSmallestWindowBits = 9;
// Streams up to this window are kept between events (about 120 KiB of
// state at most); a larger event sets one up for itself, which its own
// compression outweighs.
constexpr int kLargestKeptWindowBits = 12;

}  // namespace

// The deflate streams a trace keeps, one per window size, each reset for
// its next event. Setting a stream up (allocating and clearing its state) costs more
// than compressing a small event, and a trace compresses one event after
// another. Guarded by the trace's lock.
class DictationFeedbackTrace::Compressor {
 public:

  // The original length (8 bytes, little-endian), then zlib's deflate
  // stream. The window and hash table are sized to the event: most events
  // are a few hundred bytes, and the default 256 KiB of state would cost
  // more than the compression itself. A window as large as the input loses
  // nothing; the stream stays an ordinary zlib stream.
  std::optional<std::string> compressed(std::string_view json) {
    if (json.size() > kMaximumEventBytes) return std::nullopt;  // decoding refuses it
    int windowBits = kSmallestWindowBits;
    while (windowBits < MAX_WBITS && (std::size_t{1} << windowBits) < json.size()) ++windowBits;
    const int memoryLevel = std::clamp(windowBits - 6, 1, 8);
    std::optional<KeptDeflateStream> own;
    KeptDeflateStream* kept = nullptr;
    if (windowBits <= kLargestKeptWindowBits) {
      auto& slot = kept_[static_cast<std::size_t>(windowBits - kSmallestWindowBits)];
      if (!slot) slot = std::make_unique<KeptDeflateStream>(Z_BEST_SPEED, windowBits, memoryLevel);
      kept = slot.get();
    } else {
      kept = &own.emplace(Z_BEST_SPEED, windowBits, memoryLevel);
    }
    z_stream* const stream = kept->begin();
    if (!stream) return std::nullopt;
    const uLong bound = deflateBound(stream, static_cast<uLong>(json.size()));
    // Deflated into the kept buffer, then copied out at its exact size: a
    // stored blob holds no slack, and the buffer is set up once.
    if (buffer_.size() < 8 + bound) buffer_.resize(8 + bound);
    std::string& blob = buffer_;
    for (int i = 0; i < 8; ++i) blob[i] = static_cast<char>((static_cast<uint64_t>(json.size()) >> (8 * i)) & 0xff);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
    stream->avail_in = static_cast<uInt>(json.size());
    stream->next_out = reinterpret_cast<Bytef*>(blob.data() + 8);
    stream->avail_out = static_cast<uInt>(bound);
    const int status = deflate(stream, Z_FINISH);
    const uLong length = stream->total_out;
    std::optional<std::string> result;
    if (status == Z_STREAM_END) result.emplace(blob.data(), 8 + length);
    // A buffer grown for a rare large event is not kept.
    if (buffer_.size() > kLargestKeptBufferBytes) std::string().swap(buffer_);
    return result;
  }

 private:
  static constexpr std::size_t kLargestKeptBufferBytes = 65'536;
  std::array<std::unique_ptr<KeptDeflateStream>, kLargestKeptWindowBits - kSmallestWindowBits + 1> kept_;
  std::string buffer_;
};

// Encodes events in JSON's binary form, keeping the value of the last event
// of each kind: the events of one kind mostly carry the same field names,
// and assigning new texts into the strings already there allocates nothing,
// where building a fresh value copies every name and text of the event.
// Guarded by the trace's lock.
class DictationFeedbackTrace::Encoder {
 public:
  using Fields = std::map<std::string, std::string>;

  // The encoded event; valid until the next call.
  const std::string& encoded(double timestamp, const std::string& kind, const Fields& fields) {
    auto found = kept_.find(kind);
    if (found == kept_.end()) {
      if (kept_.size() >= kMaximumKinds) kept_.clear();
      found = kept_.emplace(kind, nlohmann::json{{"timestamp", timestamp}, {"kind", kind}, {"fields", fields}}).first;
    } else {
      auto& event = found->second;
      event["timestamp"] = timestamp;
      auto& stored = event["fields"];
      if (sameNames(stored, fields)) {
        auto slot = stored.begin();
        for (const auto& [name, value] : fields) (slot++)->get_ref<std::string&>() = value;
      } else {
        stored = fields;
      }
    }
    encoded_.clear();
    nlohmann::json::to_cbor(found->second, encoded_);
    // A large event's texts are not kept beyond it.
    if (encoded_.size() > kLargestKeptBytes) {
      kept_.erase(found);
      encoded_.shrink_to_fit();
    }
    return encoded_;
  }

 private:
  static constexpr std::size_t kMaximumKinds = 32;
  static constexpr std::size_t kLargestKeptBytes = 16'384;

  static bool sameNames(const nlohmann::json& stored, const Fields& fields) {
    if (!stored.is_object() || stored.size() != fields.size()) return false;
    auto slot = stored.begin();
    for (const auto& [name, value] : fields) {
      if (!slot->is_string() || slot.key() != name) return false;
      ++slot;
    }
    return true;
  }

  std::map<std::string, nlohmann::json, std::less<>> kept_;
  std::string encoded_;
};

namespace {

std::optional<DictationFeedbackTraceEvent> decoded(const std::string& blob) {
  if (blob.size() < 8) return std::nullopt;
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(static_cast<unsigned char>(blob[i])) << (8 * i);
  if (size > kMaximumEventBytes) return std::nullopt;
  std::string json(size, '\0');
  uLongf length = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(json.data()), &length, reinterpret_cast<const Bytef*>(blob.data() + 8),
                 static_cast<uLong>(blob.size() - 8)) != Z_OK ||
      length != size) {
    return std::nullopt;
  }
  const auto parsed = nlohmann::json::from_cbor(json, true, false);
  if (!parsed.is_object() || !parsed.contains("timestamp") || !parsed["timestamp"].is_number() ||
      !parsed.contains("kind") || !parsed["kind"].is_string() || !parsed.contains("fields") ||
      !parsed["fields"].is_object()) {
    return std::nullopt;
  }
  DictationFeedbackTraceEvent event;
  event.timestamp = wallTime(parsed["timestamp"].get<double>());
  event.kind = parsed["kind"].get<std::string>();
  for (const auto& [key, value] : parsed["fields"].items()) {
    if (!value.is_string()) return std::nullopt;
    event.fields[key] = value.get<std::string>();
  }
  return event;
}

}  // namespace

namespace {

// One per thread: a binding lasts for a synchronous call on its thread.
std::shared_ptr<DictationFeedbackTrace>& boundTrace() {
  thread_local std::shared_ptr<DictationFeedbackTrace> bound;
  return bound;
}

}  // namespace

std::shared_ptr<DictationFeedbackTrace> DictationFeedbackTrace::current() { return boundTrace(); }

DictationFeedbackTrace::Binding::Binding(std::shared_ptr<DictationFeedbackTrace> trace)
    : previous_(std::exchange(boundTrace(), std::move(trace))) {}

DictationFeedbackTrace::Binding::~Binding() { boundTrace() = std::move(previous_); }

ProcessServices DictationFeedbackTrace::attach(ProcessServices services) {
  return servicesOf<DictationFeedbackTrace>().attach(std::move(services));
}

DictationFeedbackTrace::DictationFeedbackTrace(int64_t maximumBytes, std::shared_ptr<DictationLocalTrace> localTrace)
    : id_(platform::makeUUID()),
      startedAt_(servicesOf<DictationFeedbackTrace>().clock().wallNow()),
      maximumBytes_(maximumBytes),
      encoder_(std::make_unique<Encoder>()),
      compressor_(std::make_unique<Compressor>()),
      localTrace_([&]() -> std::shared_ptr<DictationLocalTrace> {
        if (localTrace) return localTrace;
        auto* factory = DictationLocalTraceFactory::shared();
        return factory ? factory->makeTrace(id_) : nullptr;
      }()) {}

DictationFeedbackTrace::~DictationFeedbackTrace() { fileHeldLocked(); }

void DictationFeedbackTrace::holdLocalEventsUntilStart() {
  std::lock_guard guard(lock_);
  holdingForStart_ = true;
}

void DictationFeedbackTrace::fileHeldLocalEvents() {
  std::lock_guard guard(lock_);
  fileHeldLocked();
}

void DictationFeedbackTrace::fileHeldLocked() {
  holdingForStart_ = false;
  if (localTrace_)
    for (const auto& event : held_) localTrace_->append(event.kind, event.fields, event.at);
  held_.clear();
}

void DictationFeedbackTrace::append(const std::string& kind, const std::map<std::string, std::string>& fields,
                                    const std::optional<std::string>& operation) {
  const auto now = servicesOf<DictationFeedbackTrace>().clock().wallNow();
  std::lock_guard guard(lock_);
  if (localTrace_) {
    const std::map<std::string, std::string>* forwarded = &fields;
    std::map<std::string, std::string> withOperation;
    if (operation && !fields.contains("operation")) {
      withOperation = fields;
      withOperation["operation"] = *operation;
      forwarded = &withOperation;
    }
    if (holdingForStart_ && kind != "recording_started") {
      if (held_.size() < kMaximumHeldEvents) {
        held_.push_back({kind, *forwarded, now});
      } else {
        fileHeldLocked();
        localTrace_->append(kind, *forwarded);
      }
    } else {
      localTrace_->append(kind, *forwarded);
      fileHeldLocked();
    }
  }
  if (kind == "recording_started") terminalObserved_ = false;
  if (kind == "terminal_callback") terminalObserved_ = true;
  const auto history = fields.find("history");
  if (history == fields.end() || history->second != "true") {
    const auto text = fields.find("text");
    if (textBearingKinds().contains(kind) && text != fields.end() &&
        !platform::trimmingWhitespaceAndNewlines(text->second).empty()) {
      containsDictationInput_ = true;
    }
  }
  try {
    // JSON's binary form: it keeps a text's bytes as given, so a transcript
    // that is not valid UTF-8 is held unchanged rather than lost.
    const std::string& encoded = encoder_->encoded(secondsSince2001(now), kind, fields);
    pending_.append(encoded);
    pendingEnds_.push_back(pending_.size());
  } catch (const nlohmann::json::exception&) {
    ++dropped_;
    return;
  }
  if (pending_.size() > kMaximumPendingBytes) storePendingLocked();
}

void DictationFeedbackTrace::storePendingLocked() {
  std::size_t start = 0;
  for (const std::size_t end : pendingEnds_) {
    const std::string_view encoded(pending_.data() + start, end - start);
    start = end;
    std::optional<std::string> blob = compressor_->compressed(encoded);
    if (!blob) {
      ++dropped_;
      continue;
    }
    const int64_t cost = static_cast<int64_t>(blob->size()) + kPerEventOverhead;
    if (bytes_ + cost > maximumBytes_) {
      ++dropped_;
      continue;
    }
    bytes_ += cost;
    events_.push_back(std::move(*blob));
  }
  pendingEnds_.clear();
  // A buffer grown for a rare large event is not kept.
  if (pending_.capacity() > kMaximumPendingBytes * 2) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
}

std::function<DictationFeedbackTrace::Snapshot()> DictationFeedbackTrace::frozenSnapshot() {
  const auto now = servicesOf<DictationFeedbackTrace>().clock().wallNow();
  std::lock_guard guard(lock_);
  storePendingLocked();
  return [events = events_, dropped = dropped_, terminal = terminalObserved_, id = id_, startedAt = startedAt_,
          now] {
    Snapshot snapshot{id, {}, dropped, startedAt, now, terminal};
    for (const auto& blob : events) {
      if (auto event = decoded(blob)) {
        snapshot.events.push_back(std::move(*event));
      } else {
        ++snapshot.droppedEventCount;
      }
    }
    return snapshot;
  };
}

DictationFeedbackTrace::Snapshot DictationFeedbackTrace::snapshot() { return frozenSnapshot()(); }

bool DictationFeedbackTrace::terminalObserved() {
  std::lock_guard guard(lock_);
  return terminalObserved_;
}

bool DictationFeedbackTrace::containsDictationInput() {
  std::lock_guard guard(lock_);
  return containsDictationInput_;
}

bool DictationFeedbackTrace::markContainsDictationInput() {
  std::lock_guard guard(lock_);
  return !std::exchange(containsDictationInput_, true);
}

void DictationFeedbackTrace::finalSnapshot(int64_t waitMilliseconds, platform::CancellationToken token,
                                           std::function<void(Snapshot)> completion) {
  HandedServices& services = servicesOf<DictationFeedbackTrace>();
  struct Wait {
    std::function<void(Snapshot)> completion;
    platform::Duration deadline{};
    platform::TimerHandle timer;
    uint64_t cancelCallback = 0;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  wait->completion = std::move(completion);
  wait->deadline = services.clock().uptime() + std::chrono::milliseconds(std::max<int64_t>(0, waitMilliseconds));
  // Held by the timer and the cancellation callback; whichever ends the wait
  // first answers, once.
  auto step = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakStep = step;
  auto finish = [this, wait, token] {
    if (wait->done) return;
    wait->done = true;
    wait->timer.cancel();
    token.removeCallback(wait->cancelCallback);
    auto snapshot = frozenSnapshot()();
    auto completion = std::move(wait->completion);
    completion(std::move(snapshot));
  };
  *step = [this, wait, token, finish, weakStep, &services] {
    if (wait->done) return;
    if (terminalObserved() || token.isCancelled() || services.clock().uptime() >= wait->deadline) {
      return finish();
    }
    // The pending timer alone keeps the next step alive.
    wait->timer = services.schedule(kFinalSnapshotPoll, services, [next = weakStep.lock()] { (*next)(); });
  };
  wait->cancelCallback = token.onCancel([finish, &services] { services.post(finish); });
  (*step)();
}

const char* rawText(DictationFeedbackCategory category) {
  switch (category) {
    case DictationFeedbackCategory::badGrammar: return "bad_grammar";
    case DictationFeedbackCategory::badCorrection: return "bad_correction";
    case DictationFeedbackCategory::badPunctuation: return "bad_punctuation";
    case DictationFeedbackCategory::firstWordsWrong: return "first_words_wrong";
    case DictationFeedbackCategory::other: return "other";
  }
  return "other";
}

std::optional<DictationFeedbackCategory> dictationFeedbackCategory(const std::string& text) {
  for (auto category : {DictationFeedbackCategory::badGrammar, DictationFeedbackCategory::badCorrection,
                        DictationFeedbackCategory::badPunctuation, DictationFeedbackCategory::firstWordsWrong,
                        DictationFeedbackCategory::other}) {
    if (text == rawText(category)) return category;
  }
  return std::nullopt;
}

namespace {

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* phaseWord(DictationFeedbackSignal::DiagnosticPhase phase) {
  using Phase = DictationFeedbackSignal::DiagnosticPhase;
  switch (phase) {
    case Phase::recorded: return "recorded";
    case Phase::saved: return "saved";
    case Phase::writeFailed: return "write_failed";
    case Phase::delivered: return "delivered";
    case Phase::deliveryFailed: return "delivery_failed";
  }
  return "recorded";
}

}  // namespace

std::string DictationFeedbackSignal::diagnosticMessage(DiagnosticPhase phase) const {
  return std::string("[UserFeedback] phase=") + phaseWord(phase) + " id=" + lowerCased(id) +
         " trace=" + lowerCased(recordingID);
}

std::string DictationFeedbackSignal::serviceMessage() const {
  return "Thumbs down at " + formatDiagnosticTimestamp(submittedAt) + "; feedback_id=" + id +
         "; recording_id=" + recordingID + "; channel=" + channel;
}

std::string DictationFeedbackTrace::errorCode(std::exception_ptr error) {
  if (!error) return "rz.error:0";
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return "cancelled";
  } catch (const DictationFeedbackErrorCase& named) {
    return named.feedbackErrorCode();
  } catch (...) {
  }
  const auto native = platform::nativeError(error);
  return native.domain + ":" + std::to_string(native.code);
}

void DictationFeedbackPanel::present(std::shared_ptr<platform::Window> window) {
  window_ = std::move(window);
  if (window_) window_->orderFront();
}

bool DictationFeedbackPanel::isVisible() const { return window_ && window_->isVisible(); }

void DictationFeedbackPanel::dismiss() {
  if (!window_) return;
  window_->orderOut();
  window_->close();
  window_.reset();
}

}  // namespace rz
