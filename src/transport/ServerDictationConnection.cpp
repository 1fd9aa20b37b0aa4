/*
 * Runs one dictation over a relay transport and splits its traffic between the session, a draft
 * mirror and diagnostics. read takes the service's frames one by one, and route queues each for
 * its consumer or handles it on the spot; provider events go to the session and, wrapped, to the
 * mirror. deliverDrafts passes draft frames to the bound handler on the main thread, in order.
 * lock_ guards the shared fields and is released before callbacks run. bind has to come before the
 * begin frame is sent, and the first receiveMessage starts the reader. cancel either lets
 * diagnostics drain or tears everything down.
 */
#include "transport/ServerDictationConnection.h"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/BurstPoster.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/network_thread.h"
#include "platform/transport_error.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/ParsedMessage.h"
#include "transport/DictationFrameQueue.h"
#include "transport/DictationRelayConnection.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/ServiceEventTranslation.h"

namespace rz {

namespace {

using Json = nlohmann::json;

// A missing key, 1.0, true and "1" all fail; only the JSON integer 1 counts as a supported
// capability.
bool isIntegerOne(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number_integer() && *found == 1;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Routine traffic: the audio receipts and the progress the service reports
// on the audio, each about twenty a second while recording. Neither changes
// the draft's text, so what they hand the main thread waits for its next
// wake (while the bubble is drawn that comes every frame) instead of waking
// it; a hand-off behind them, or a frame for the session, takes them along
// in their order.
constexpr platform::Duration kRoutineWait = std::chrono::milliseconds(25);

bool isRoutinePhase(const std::string& phase) { return phase == "audio_receipt" || phase == "progress"; }

// The mirror's copy of the service's progress on the audio.
bool isRoutineDraft(const ReceivedMessage& frame) {
  // The event value is the one route attaches to its draft.source copy, already translated, which
  // is why the name tested is audioProgress and not recording.progress. A frame without that value
  // counts as not routine and wakes the main thread.
  if (!frame.parsed || !frame.parsed->event) return false;
  const Json& event = frame.parsed->event->value;
  if (!event.is_object()) return false;
  const auto type = event.find("type");
  return type != event.end() && type->is_string() && type->get_ref<const std::string&>() == "audioProgress";
}

// Routine jobs wait for the main thread's next wake; the rest wake it.
void handToMain(BurstPoster& line, std::function<void()> job, bool routine) {
  if (routine) {
    line.postLazily(std::move(job), kRoutineWait);
  } else {
    line.post(std::move(job));
  }
}

// Carries an exception across the hop: it is stored for awaitOnMain to rethrow, and resume runs
// after success and failure alike, since the waiting coroutine would otherwise stay suspended.
platform::Task<void> captureMainWork(std::function<platform::Task<void>()> work,
                                     std::shared_ptr<std::exception_ptr> error,
                                     std::function<void()> resume) {
  try {
    co_await work();
  } catch (...) {
    *error = std::current_exception();
  }
  resume();
}

// Awaits `work` on the main thread and rethrows what it threw there.
platform::Task<void> awaitOnMain(std::function<platform::Task<void>()> work) {
  auto error = std::make_shared<std::exception_ptr>();
  std::function<void(std::function<void()>)> begin = [work = std::move(work),
                                                      error](std::function<void()> resume) {
    platform::spawnOnMain(captureMainWork(work, error, std::move(resume)));
  };
  co_await platform::awaitCallback(begin);
  if (*error) std::rethrow_exception(*error);
}

}  // namespace

// The connection has to be owned by a shared_ptr, because startReaderLocked and cancel call
// shared_from_this.
std::shared_ptr<ServerDictationConnection> ServerDictationConnection::make(
    std::shared_ptr<SpeechStreamWebSocketConnecting> underlying, SpeechStreamMode mode,
    bool uploadsBeforeProviderReady, std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
    std::optional<DictationDeliveryGate> deliveryGate, platform::Scheduler& scheduler,
    platform::TaskRunner& mainThread) {
  return std::shared_ptr<ServerDictationConnection>(
      new ServerDictationConnection(std::move(underlying), mode, uploadsBeforeProviderReady,
                                    std::move(diagnosticsHistory), std::move(deliveryGate), scheduler, mainThread));
}

// workCompletion_ and transport_ are built from the underlying_ member after the parameter was
// moved into it, so underlying_ must be declared ahead of them. The cast leaves workCompletion_
// null when the socket doesn't offer that interface. lastReceipt_ starts at the construction time,
// so the first timed progress record comes a second later at the earliest.
ServerDictationConnection::ServerDictationConnection(
    std::shared_ptr<SpeechStreamWebSocketConnecting> underlying, SpeechStreamMode mode,
    bool uploadsBeforeProviderReady, std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
    std::optional<DictationDeliveryGate> deliveryGate, platform::Scheduler& scheduler,
    platform::TaskRunner& mainThread)
    : underlying_(std::move(underlying)),
      mode_(mode),
      uploadsBeforeProviderReady_(uploadsBeforeProviderReady),
      diagnosticsHistory_(std::move(diagnosticsHistory)),
      deliveryGate_(std::move(deliveryGate)),
      scheduler_(scheduler),
      clock_(scheduler.clock()),
      mainThread_(mainThread),
      workCompletion_(std::dynamic_pointer_cast<DictationWorkCompletionMarking>(underlying_)),
      transport_(DictationRelayConnection::make(underlying_, DictationRelayConnection::kSessionAckType, "",
                                                "DictationRelay")),
      providerFrames_(std::make_shared<DictationFrameQueue>()),
      draftFrames_(std::make_shared<DictationFrameQueue>()),
      diagnosticFrames_(std::make_shared<DictationFrameQueue>()),
      toMain_(std::make_unique<BurstPoster>(mainThread)),
      lastReceipt_(clock_.systemUptimeSeconds()) {}

ServerDictationConnection::~ServerDictationConnection() = default;

// Gives the reason recorded with a failed observation. Cancellation is tested first, then the
// session error's kind; kinds without a case of their own fall to transport_failure.
std::string ServerDictationConnection::failureCategory(std::exception_ptr error) {
  using Kind = SpeechStreamSessionError::Kind;
  const platform::CaughtError caught(std::move(error));
  if (caught.isCancellation()) return "cancelled";
  if (const auto* session = caught.as<SpeechStreamSessionError>()) {
    switch (session->kind()) {
      case Kind::relayAdmission:
      case Kind::invalidCredential:
        return "admission_failed";
      case Kind::connectionClosed:
        return "connection_closed";
      case Kind::updateRequired:
        return "update_required";
      case Kind::invalidEndpoint:
      case Kind::invalidHandshake:
      case Kind::unexpectedBinaryResponse:
      case Kind::malformedEvent:
        return "malformed_event";
      case Kind::handshakeTimedOut:
      case Kind::finalizationTimedOut:
        return "deadline";
      case Kind::audioFormatUnavailable:
      case Kind::audioBufferUnavailable:
      case Kind::audioConversionFailed:
        return "audio_unavailable";
      case Kind::audioBackpressure:
      case Kind::eventBackpressure:
        return "backpressure";
      case Kind::missingSpeechComplete:
      case Kind::missingFinalTranscript:
        return "missing_terminal";
      default:
        return "transport_failure";
    }
  }
  if (const auto* native = caught.as<platform::NativeErrorException>()) {
    if (native->error().domain == platform::kURLErrorDomain)
      return native->error().code == platform::url_error::kTimedOut ? "deadline" : "network_error";
  }
  return "transport_failure";
}

// --- Binding -----------------------------------------------------------------

void ServerDictationConnection::bindRecordingHistory(const std::string& recordingID) {
  RZ_ASSERT_MAIN_THREAD();
  std::lock_guard guard(lock_);
  recordingID_ = recordingID;
}

// Prepares the draft.begin frame, which sendText or acceptReady sends later. Without a checkpoint
// it reads {"type":"draft.begin","checkpoint":null,"finishing":false}. The size limit is checked
// on the encoded checkpoint before anything is stored, so a throw leaves the earlier binding
// whole.
void ServerDictationConnection::bind(const std::optional<ServerDictationCheckpoint>& checkpoint,
                                     bool finishing, BeforeFinish beforeFinish, DraftHandler handler) {
  RZ_ASSERT_MAIN_THREAD();
  const std::string text = checkpoint ? encodeDraft(*checkpoint) : std::string("null");
  if (text.size() > kMaximumCheckpointBytes) throw SpeechStreamSessionError::eventBackpressure();
  std::string begin = std::string(R"({"type":"draft.begin","checkpoint":)") + text +
                      ",\"finishing\":" + (finishing ? "true" : "false") + "}";
  std::lock_guard guard(lock_);
  begin_ = std::move(begin);
  handler_ = std::move(handler);
  beforeFinish_ = std::move(beforeFinish);
}

void ServerDictationConnection::setObservation(Observation observation) {
  // Held as a shared pointer so observe can copy it under the lock and call it after unlocking,
  // even if it is replaced meanwhile. An empty function becomes null, which observe skips.
  auto shared = observation ? std::make_shared<const Observation>(std::move(observation)) : nullptr;
  std::lock_guard guard(lock_);
  observation_ = std::move(shared);
}

void ServerDictationConnection::setMainThreadObservation(MainThreadObservation observation) {
  auto shared = observation ? std::make_shared<const MainThreadObservation>(std::move(observation)) : nullptr;
  std::lock_guard guard(lock_);
  mainThreadObservation_ = std::move(shared);
}

void ServerDictationConnection::setEvidenceRequestID(std::string requestID) {
  std::lock_guard guard(lock_);
  evidenceRequestID_ = std::move(requestID);
}

bool ServerDictationConnection::diagnosticsSupported() const {
  std::lock_guard guard(lock_);
  return diagnosticsSupported_;
}

bool ServerDictationConnection::endStreamSent() const {
  std::lock_guard guard(lock_);
  return endStreamSent_;
}

bool ServerDictationConnection::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

AudioDeliveryLedger ServerDictationConnection::audioDelivery() const {
  std::lock_guard guard(lock_);
  return audioDelivery_;
}

// The caller holds lock_. The stored frame is parsed on each call and extended with what is known
// by now: id AB12 with history included and receipts supported adds "dictation_id":"ab12" and
// "audio_receipts_version":1. Lower-casing goes through unsigned char because tolower is undefined
// for most negative values.
std::string ServerDictationConnection::beginFrameLocked(bool includeHistory) const {
  Json frame = Json::parse(begin_);
  if (!frame.is_object()) frame = Json::object();
  if (includeHistory && recordingID_) {
    std::string id = *recordingID_;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    frame["dictation_id"] = id;
  }
  if (audioDelivery_.supported) frame["audio_receipts_version"] = 1;
  return frame.dump();
}

// --- Observation ---------------------------------------------------------------

void ServerDictationConnection::observe(const std::string& phase, std::optional<std::string> reason,
                                        std::optional<int64_t> processed) {
  // The values and both observers are copied under the lock and used after it, so an observer may
  // call getters such as audioDelivery, which take the same lock. Callers therefore release lock_
  // before calling.
  std::map<std::string, std::string> record;
  std::shared_ptr<const Observation> observation;
  std::shared_ptr<const MainThreadObservation> onMain;
  std::optional<std::string> workflow;
  {
    std::lock_guard guard(lock_);
    // The ledger's fields first, taken over whole: on a shared key its
    // value wins over the connection's own.
    record = audioDelivery_.fields(clock_.systemUptimeSeconds());
    record.try_emplace("phase", phase);
    record.try_emplace("source", "s02");
    record.try_emplace("sent_bytes", std::to_string(sentBytes_));
    record.try_emplace("sent_chunks", std::to_string(sentChunks_));
    record.try_emplace("received_frames", std::to_string(receivedFrames_));
    if (evidenceRequestID_) {
      std::string id = *evidenceRequestID_;
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.try_emplace("server_request_id", std::move(id));
    }
    if (reason) record.try_emplace("reason", *reason);
    // A value passed in takes precedence over the stored one, even when it can't be shown: passing
    // -1 with 4000 stored leaves processed_ms out.
    const std::optional<int64_t> shown = processed ? processed : processedMilliseconds_;
    if (shown && *shown >= 0) record.try_emplace("processed_ms", std::to_string(*shown));
    observation = observation_;
    onMain = mainThreadObservation_;
  }
  if (observation) (*observation)(record);
  if (onMain) {
    handToMain(*toMain_, [onMain = std::move(onMain), copy = record]() mutable { (*onMain)(std::move(copy)); },
               isRoutinePhase(phase));
  }
  {
    std::lock_guard guard(lock_);
    workflow = recordingID_;
  }
  if (workflow)
    for (char& c : *workflow) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (diagnosticsHistory_)
    DiagnosticTimeline::emit("audio_delivery", "ServerDictation", std::move(record), workflow, diagnosticsHistory_);
}

// --- The session's side ----------------------------------------------------------

std::optional<SpeechStreamSessionError> ServerDictationConnection::preparationError() const {
  return underlying_->preparationError();
}

platform::Task<void> ServerDictationConnection::connect(uint64_t sessionID, platform::CancellationToken cancel) {
  try {
    co_await transport_->connect(sessionID, std::move(cancel));
  } catch (...) {
    observe("failed", failureCategory(std::current_exception()));
    throw;
  }
  {
    std::lock_guard guard(lock_);
    // A first answer from the socket; the session.ready frame replaces it in acceptReady.
    audioDelivery_.supported = underlying_->audioReceiptsSupported();
  }
  observe("connected");
}

// Translates the session's end-of-stream marker into the service's finish frame and passes other
// text on as it is. Before finishing it awaits the gate and then the main-thread hook, so both are
// done when the finish frame goes out, and an exception from either keeps it from being sent.
platform::Task<void> ServerDictationConnection::sendText(std::string text) {
  std::string wire = text;
  if (text == kEndStream) {
    if (deliveryGate_ && deliveryGate_->finish) co_await deliveryGate_->finish();
    BeforeFinish hook;
    {
      std::lock_guard guard(lock_);
      hook = beforeFinish_;
    }
    if (hook) co_await awaitOnMain(hook);
    {
      std::lock_guard guard(lock_);
      // Set before the finish frame goes out, so an event answering it is already marked
      // accept_final by route. cancel also reads this flag to decide whether diagnostics may
      // drain.
      endStreamSent_ = true;
    }
    wire = kSessionFinish;
  }
  co_await transport_->sendText(std::move(wire));
  if (!uploadsBeforeProviderReady_) co_return;
  // The original text is examined, not the wire form. Parsing without exceptions yields a
  // discarded value for text that isn't JSON, which fails the object test and ends the call.
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) co_return;
  auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string() || *type != "session.start") co_return;
  std::string begin;
  {
    std::lock_guard guard(lock_);
    begin = beginFrameLocked(/*includeHistory=*/true);
  }
  // draft.begin is sent ahead of the locally made acknowledgement, so the session can't act on
  // that acknowledgement before the begin frame has been passed to the transport.
  co_await transport_->sendText(std::move(begin));
  toSession(ReceivedMessage{kEdgeUploadAcknowledgement, nullptr});
  observe("upload_ready");
}

platform::Task<void> ServerDictationConnection::sendBinary(std::vector<uint8_t> bytes) {
  const int64_t count = static_cast<int64_t>(bytes.size());
  int64_t total = 0;
  {
    std::lock_guard guard(lock_);
    // The ledger is told the running total this chunk will reach, while sentBytes_ grows only
    // after the send succeeds: with 6400 sent and 3200 more, began and accepted both get 9600.
    // Sends must follow one another, since two overlapping ones would start from the same total.
    total = sentBytes_ + count;
    audioDelivery_.began(total, clock_.systemUptimeSeconds());
  }
  try {
    co_await transport_->sendBinary(std::move(bytes));
  } catch (...) {
    observe("failed", failureCategory(std::current_exception()));
    throw;
  }
  bool progress = false;
  {
    std::lock_guard guard(lock_);
    sentBytes_ += count;
    sentChunks_ += 1;
    const double at = clock_.systemUptimeSeconds();
    audioDelivery_.accepted(total, at);
    // lastReceipt_ is shared with the recording.progress branch of route, so both together make at
    // most one timed record a second: after one at 10.0, 10.6 is skipped and 11.0 counts. The
    // record itself waits for the unlock, because observe takes lock_.
    if (at - lastReceipt_ >= 1.0) {
      lastReceipt_ = at;
      progress = true;
    }
  }
  if (progress) observe("progress");
}

platform::Task<std::string> ServerDictationConnection::receiveText(platform::CancellationToken cancel) {
  ReceivedMessage frame = co_await receiveMessage(std::move(cancel));
  co_return std::move(frame.text);
}

platform::Task<ReceivedMessage> ServerDictationConnection::receiveMessage(platform::CancellationToken cancel) {
  if (cancel.isCancelled()) throw platform::CancellationError();
  {
    std::lock_guard guard(lock_);
    // Starting the reader here means it takes no frame off the transport until the session asks
    // for its first one; later calls find it running. The gate is awaited after a frame is taken
    // from the queue, so it delays the session's delivery and not the reader.
    startReaderLocked();
  }
  ReceivedMessage frame = co_await providerFrames_->nextMessage();
  if (deliveryGate_ && deliveryGate_->wait) co_await deliveryGate_->wait(frame.text);
  co_return frame;
}

void ServerDictationConnection::startReaderLocked() {
  // The caller holds lock_. Both cancellation sources exist before either task is spawned, so
  // cancelImmediately, which takes the same lock, finds both or none. After a cancel nothing is
  // started.
  if (reader_ || cancelled_) return;
  delivery_.emplace();
  reader_.emplace();
  auto self = shared_from_this();
  // Both tasks run where the service's frames arrive and where the byte
  // acknowledgement the reader starts is written: on a queue thread, every
  // frame woke that thread, and its acknowledgement then woke the network
  // thread again a moment later. Neither blocks (sends, waits for room and
  // hand-offs to the main thread are awaited), and sharing one serial
  // thread, they keep handing frames and observations to the main thread in
  // the order the frames came.
  platform::spawnOn(platform::networkExecutor(), deliverDrafts(self, delivery_->token()));
  platform::spawnOn(platform::networkExecutor(), read(self, reader_->token()));
}

// --- The reader ------------------------------------------------------------------

platform::Task<void> ServerDictationConnection::read(std::shared_ptr<ServerDictationConnection> self,
                                                     platform::CancellationToken token) {
  while (!token.isCancelled()) {
    // The error is carried out of the handler because co_await isn't allowed inside a catch block,
    // and failReader has to be awaited.
    std::exception_ptr failure;
    try {
      ReceivedMessage message = co_await self->transport_->receiveMessage(token);
      co_await self->route(std::move(message));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // A cancelled reader ends quietly: the teardown finishes the queues.
    if (token.isCancelled()) co_return;
    co_await self->failReader(failure);
    co_return;
  }
}

// Checks and sorts one frame; an exception thrown here reaches read, which ends the streams
// through failReader. The prefixes diagnostics. and draft. are tested before single types, and
// whatever matches no branch is translated as a provider event.
platform::Task<void> ServerDictationConnection::route(ReceivedMessage message) {
  {
    std::lock_guard guard(lock_);
    receivedFrames_ += 1;
  }
  const std::string& text = message.text;
  if (static_cast<int64_t>(text.size()) > kMaximumInboundBytes) throw SpeechStreamSessionError::malformedEvent();
  // Read once on its way in, by whichever layer got there first.
  if (!message.parsed) message.parsed = ParsedMessage::parse(text);
  if (!message.parsed) {
    const Json unreadable = Json::parse(text);  // throws the parser's own error
    (void)unreadable;
    throw SpeechStreamSessionError::malformedEvent();
  }
  const Json& object = message.parsed->value;
  if (!object.is_object()) throw SpeechStreamSessionError::malformedEvent();
  auto typeValue = object.find("type");
  if (typeValue == object.end() || !typeValue->is_string()) throw SpeechStreamSessionError::malformedEvent();
  const std::string type = typeValue->get<std::string>();

  if (startsWith(type, "diagnostics.")) {
    diagnosticFrames_->push(std::move(message));
    co_return;
  }
  if (startsWith(type, "draft.")) {
    // The mirror's copies of provider events are made here, never by the service.
    if (type == "draft.source") throw SpeechStreamSessionError::malformedEvent();
    draftFrames_->push(std::move(message));
    co_return;
  }
  if (type == DictationRelayConnection::kAudioReceiptType) {
    {
      std::lock_guard guard(lock_);
      audioDelivery_.receive(object, clock_.systemUptimeSeconds());
    }
    observe("audio_receipt");
    co_return;
  }
  if (type == "provider.completed") {
    observe("terminal", std::string("source_terminal"));
    if (object.size() != 1) throw SpeechStreamSessionError::malformedEvent();
    // The session's stream ends only after the mirror has handled its draft frames. The draft and
    // diagnostic queues stay open, and the reader goes on to the next frame.
    co_await draftFrames_->waitUntilHandled();
    providerFrames_->finish(SpeechStreamSessionError::connectionClosed(1000));
    co_return;
  }
  if (type == "session.ready") {
    // Awaited within route, so no later frame is read until the handshake is settled and any begin
    // frame has been sent.
    co_await acceptReady(object);
    co_return;
  }

  Json provider = ServiceEventTranslation::providerEventValue(object);
  std::string event = provider.dump();
  if (type == "recording.progress") {
    auto processed = object.find("processed_ms");
    if (processed != object.end() && processed->is_number_integer()) {
      const int64_t value = processed->get<int64_t>();
      bool progress = false;
      {
        std::lock_guard guard(lock_);
        if (value >= 0) processedMilliseconds_ = value;
        const double at = clock_.systemUptimeSeconds();
        if (at - lastReceipt_ >= 1.0) {
          lastReceipt_ = at;
          progress = true;
        }
      }
      if (progress) observe("progress", std::nullopt, value);
    }
  }
  bool acceptFinal = false;
  {
    std::lock_guard guard(lock_);
    // Fixed at the moment the event is routed, so an event read before the end of the stream stays
    // marked false however late the mirror handles it.
    acceptFinal = endStreamSent_;
  }
  // The mirror's copy carries the event as text, as on the wire; the value
  // it was written from goes with it, so neither reader parses it back. The
  // renamed event nests exactly as deep as the service's.
  Json copy{{"type", "draft.source"}, {"event", event}, {"accept_final", acceptFinal}};
  std::string copyText = copy.dump();
  auto providerValue = ParsedMessage::of(std::move(provider), message.parsed->depth);
  // Both frames share one providerValue, and event is moved into the session's frame only after
  // the copy holds its own. The wrapper's text looks like
  // {"accept_final":false,"event":"...","type":"draft.source"}, with the event as an escaped
  // string.
  draftFrames_->push(ReceivedMessage{std::move(copyText), ParsedMessage::of(std::move(copy), 1, providerValue)});
  ReceivedMessage forSession{std::move(event), std::move(providerValue)};
  if (type == "recording.progress") {
    // Routine as well: the session keeps the service's progress to itself,
    // so nothing of it reaches the main thread ahead of what waits there.
    providerFrames_->push(std::move(forSession));
  } else {
    toSession(std::move(forSession));
  }
}

void ServerDictationConnection::toSession(ReceivedMessage frame) {
  // The session hands the frame's event to the main thread by a way of its
  // own; what was made before it goes first.
  toMain_->hurry();
  providerFrames_->push(std::move(frame));
}

// Accepts a ready frame of exactly type and version 3, or the same with review_contract 2, plus
// optional capabilities. Capability keys are set aside before the comparison, so
// {"type":"session.ready","version":3,"history_version":1} passes, while one unknown key leaves a
// set that matches neither form.
platform::Task<void> ServerDictationConnection::acceptReady(const Json& ready) {
  static const std::set<std::string> kCapabilities = {"history_version", "diagnostics_version",
                                                      "audio_receipts_version"};
  std::set<std::string> remaining;
  for (const auto& item : ready.items())
    if (!kCapabilities.count(item.key())) remaining.insert(item.key());

  const bool historyPresent = ready.contains("history_version");
  const bool historyOne = isIntegerOne(ready, "history_version");
  const bool receiptsPresent = ready.contains("audio_receipts_version");
  const bool receiptsOne = isIntegerOne(ready, "audio_receipts_version");
  {
    std::lock_guard guard(lock_);
    // A diagnostics version other than 1 only switches diagnostics off, while the history and
    // receipt versions must be 1 if present or the handshake is rejected.
    diagnosticsSupported_ = isIntegerOne(ready, "diagnostics_version");
    audioDelivery_.supported = receiptsOne;
  }
  auto version = ready.find("version");
  const bool versionThree = version != ready.end() && version->is_number_integer() && *version == 3;
  auto contract = ready.find("review_contract");
  const bool legacyReview = remaining == std::set<std::string>{"type", "version", "review_contract"} &&
                            contract != ready.end() && contract->is_number_integer() && *contract == 2;
  const bool canonical = remaining == std::set<std::string>{"type", "version"};
  const bool rejected = (historyPresent && !historyOne) || (receiptsPresent && !receiptsOne) || !versionThree ||
                        !(canonical || legacyReview);
  if (rejected) {
    Diagnostics::shared().record("[DictationRelay] phase=handshake_rejected reason=unsupported_ready_shape",
                                 DiagnosticLevel::warning);
    throw SpeechStreamSessionError::invalidHandshake();
  }
  const std::string line = std::string("[DictationRelay] phase=handshake_accepted format=") +
                           (legacyReview ? "legacy_review_v2" : "canonical_v3");
  Diagnostics::shared().record(line);
  observe("ready");
  // With early upload, sendText sends draft.begin and queues the acknowledgement right after
  // session.start, so neither is repeated here.
  if (uploadsBeforeProviderReady_) co_return;
  std::string begin;
  {
    std::lock_guard guard(lock_);
    begin = beginFrameLocked(historyOne);
  }
  co_await transport_->sendText(std::move(begin));
  toSession(ReceivedMessage{kDictationAcknowledgement, nullptr});
}

// Ends all three queues with the error that stopped the reader. When recognizeTerminalReceipt
// accepts that error, pending draft frames are handled first, and an exception from that wait
// replaces the original error.
platform::Task<void> ServerDictationConnection::failReader(std::exception_ptr error) {
  observe("failed", failureCategory(error));
  const platform::CaughtError caught(error);
  const auto* session = caught.as<SpeechStreamSessionError>();
  const bool clean = session && recognizeTerminalReceipt(*session);
  if (clean) {
    // The mirror handles every draft frame before the streams end.
    try {
      co_await draftFrames_->waitUntilHandled();
    } catch (...) {
      error = std::current_exception();
    }
  }
  providerFrames_->finish(error);
  draftFrames_->finish(error);
  diagnosticFrames_->finish(error);
}

// --- Draft delivery ------------------------------------------------------------

namespace {

// Frames the delivery task has handed to the main thread and that are not
// handled yet. The task goes on to the next frame without waiting for the
// main thread to answer, so a frame costs one hop rather than a round trip;
// these bounds keep what waits on the main thread as small as what the
// draft queue itself may hold.
constexpr std::size_t kMaximumFramesOnMain = 64;
constexpr int64_t kMaximumBytesOnMain = DictationFrameQueue::kMaximumBufferedBytes;

// Shared by the delivery task and the main-thread jobs it posts; guarded by
// its own lock.
struct DraftHandOff {
  std::mutex lock;
  std::size_t frames = 0;
  int64_t bytes = 0;
  bool stopped = false;  // a handler threw: nothing later is handled
  std::function<void()> roomWaiter;  // the delivery task, waiting for room

  // With nothing in flight a frame passes whatever its size, since one larger than the byte limit
  // would otherwise wait forever. Beyond that both limits count: with 63 frames waiting another
  // may go if its bytes fit, with 64 it waits. stopped also answers true, so that the delivery
  // task wakes and sees the stop.
  bool hasRoomLocked(int64_t size) const {
    return stopped || frames == 0 || (frames < kMaximumFramesOnMain && bytes + size <= kMaximumBytesOnMain);
  }
  bool isStopped() {
    std::lock_guard guard(lock);
    return stopped;
  }
};

platform::Task<void> waitForRoom(std::shared_ptr<DraftHandOff> handOff, int64_t size) {
  while (true) {
    {
      std::lock_guard guard(handOff->lock);
      if (handOff->hasRoomLocked(size)) co_return;
    }
    std::function<void(std::function<void()>)> begin = [handOff, size](std::function<void()> resume) {
      // The test is repeated under the same lock that stores the waiter. A job finishing between
      // the first test and this one would otherwise find no waiter to call, and the task could
      // sleep with room available. The lock is released before resume, because the resumed loop
      // takes it again.
      std::unique_lock guard(handOff->lock);
      if (handOff->hasRoomLocked(size)) {
        guard.unlock();
        resume();
        return;
      }
      handOff->roomWaiter = std::move(resume);
    };
    co_await platform::awaitCallback(begin);
  }
}

}  // namespace

// Posts frames to the main thread one after another without waiting for each to be handled. An
// exception from the queue, the gate or the hand-off cancels the connection and ends the task; one
// from the handler is caught in the job, which cancels the connection and sets the stopped flag
// for this task to see.
platform::Task<void> ServerDictationConnection::deliverDrafts(std::shared_ptr<ServerDictationConnection> self,
                                                              platform::CancellationToken token) {
  auto handOff = std::make_shared<DraftHandOff>();
  while (!token.isCancelled()) {
    bool stop = false;
    try {
      ReceivedMessage frame = co_await self->draftFrames_->nextMessage();
      if (token.isCancelled()) co_return;
      if (self->deliveryGate_ && self->deliveryGate_->wait) co_await self->deliveryGate_->wait(frame.text);
      const auto size = static_cast<int64_t>(frame.text.size());
      co_await waitForRoom(handOff, size);
      // The job that met the throwing handler has cancelled the connection.
      if (handOff->isStopped()) co_return;
      DraftHandler handler;
      {
        std::lock_guard guard(self->lock_);
        // Read for each frame, so a cancel that clears handler_ takes effect on the frames after
        // it. Jobs already posted keep the copy they were given.
        handler = self->handler_;
      }
      {
        std::lock_guard guard(handOff->lock);
        handOff->frames += 1;
        handOff->bytes += size;
      }
      // Every frame goes through the main thread, one without a handler too,
      // so frames count as handled in the order they came.
      const bool routine = isRoutineDraft(frame);
      auto job = [self, handOff, size, handler = std::move(handler), frame = std::move(frame)] {
        bool failed = false;
        if (handler && !handOff->isStopped()) {
          try {
            handler(frame);
          } catch (...) {
            failed = true;
          }
        }
        bool stopped = false;
        std::function<void()> waiter;
        {
          std::lock_guard guard(handOff->lock);
          // Room is given back even when the handler threw or was skipped, so the counters match
          // the jobs still waiting and a blocked delivery task gets its wake-up.
          handOff->frames -= 1;
          handOff->bytes -= size;
          if (failed) handOff->stopped = true;
          stopped = handOff->stopped;
          waiter = std::move(handOff->roomWaiter);
          handOff->roomWaiter = nullptr;
        }
        if (failed) {
          self->cancel();
        } else if (!stopped) {
          self->draftFrames_->didHandleFrame();
        }
        if (waiter) waiter();
      };
      handToMain(*self->toMain_, std::move(job), routine);
    } catch (...) {
      stop = true;
    }
    if (stop) {
      self->cancel();
      co_return;
    }
  }
}

// --- Teardown ------------------------------------------------------------------

void ServerDictationConnection::cancel() {
  // The first call after the end of the stream, with diagnostics supported, starts the drain
  // instead of tearing the connection down. Further calls during the drain return without doing
  // anything. In the other cases teardown is immediate.
  bool drain = false;
  {
    std::lock_guard guard(lock_);
    if (!cancelled_ && !diagnosticDrainStarted_ && endStreamSent_ && diagnosticsSupported_) {
      drain = true;
      diagnosticDrainStarted_ = true;
      // The draft mirror gets nothing more once the socket only drains.
      handler_ = nullptr;
      beforeFinish_ = nullptr;
    }
  }
  if (drain) {
    std::weak_ptr<SpeechStreamWebSocketConnecting> underlying = underlying_;
    DictationDiagnosticsDrain::start(shared_from_this(), diagnosticsHistory_, [underlying] {
      if (auto channel = std::dynamic_pointer_cast<PersistentDictationChannel>(underlying.lock()))
        channel->markDiagnosticOnly();
    }, scheduler_);
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (diagnosticDrainStarted_ && !cancelled_) return;
  }
  cancelImmediately();
}

// The send function holds the transport and not the connection. Diagnostic frames from the service
// arrive through diagnosticFrames_, which route fills, so the reader has to be running during the
// upload.
platform::Task<HistoryUploadReply> ServerDictationConnection::sendDiagnosticFile(std::filesystem::path file) {
  auto transport = transport_;
  std::function<platform::Task<void>(std::string)> send = [transport](std::string text) {
    return transport->sendText(std::move(text));
  };
  co_return co_await DictationDiagnosticsDrain::uploadFile(std::move(file), send, diagnosticFrames_);
}

// May be called more than once: the cancelled record is made on the first call only, and the rest
// is repeated.
void ServerDictationConnection::cancelImmediately() {
  bool first = false;
  std::vector<platform::CancellationSource> tasks;
  {
    std::lock_guard guard(lock_);
    first = !cancelled_;
    cancelled_ = true;
    handler_ = nullptr;
    beforeFinish_ = nullptr;
    if (reader_) tasks.push_back(*reader_);
    if (delivery_) tasks.push_back(*delivery_);
  }
  if (first) observe("cancelled", std::string("controller_cleanup"));
  // Cancelled after the lock is released, on copies taken under it, so nothing that cancellation
  // sets off runs while this method holds lock_.
  for (auto& task : tasks) task.cancel();
  transport_->cancel();
  auto provider = providerFrames_;
  auto draft = draftFrames_;
  auto diagnostic = diagnosticFrames_;
  // The job captures the queues and not the connection, so finishing them in the background
  // doesn't prolong the connection's life.
  platform::BackgroundPool::detach([provider, draft, diagnostic] {
    const auto error = std::make_exception_ptr(platform::CancellationError());
    provider->finishIfOpen(error);
    draft->finishIfOpen(error);
    diagnostic->finishIfOpen(error);
  });
}

}  // namespace rz
