/*
 * Keeps a prepared request and its connection going once the connection is up: timed renewals,
 * replay of recorded frames on a new connection, teardown, and a loop that pings or reopens. The
 * random text in `generation_` ties these together: a hand-off or teardown replaces it, so a
 * renewal loop or failure report that carries the older text finds a mismatch and does nothing.
 * Teardown goes through disconnectOnActor, which empties the shared maps before it finishes the
 * queues. State is checked again after awaits, since other work on the actor may have changed it
 * meanwhile.
 */
#include "platform/coro.h"
#include "transport/PersistentDictationTransport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/native_error.h"
#include "platform/random.h"
#include "transport/DictationFrameQueue.h"
#include "transport/PersistentDictationParts.h"

// The connection's upkeep: the renewal of prepared requests, the hand-off of
// unadmitted work to a new generation, failure and disconnect, and the
// maintenance loop.

namespace rz {

namespace asio = boost::asio;
using Json = nlohmann::json;
using platform::Task;
using persistent_dictation::textMember;

namespace {

constexpr const char* kPing = "connection.ping";

// Returns a copy, so the result stays valid after the caught error goes out of scope; any other
// kind of error gives none.
std::optional<SpeechStreamSessionError> sessionError(const std::exception_ptr& error) {
  const platform::CaughtError caught(error);
  if (const auto* thrown = caught.as<SpeechStreamSessionError>()) return *thrown;
  return std::nullopt;
}

// "category=… errorCode=…" and the transport fields of the disconnect line.
struct ErrorFields {
  // These defaults stand for an error that errorFields does not recognise.
  std::string category = "transport";
  int64_t code = 1;
  std::string transport = "transportDomain=none transportCode=0 closeCode=-1";
};

ErrorFields errorFields(const std::exception_ptr& error) {
  ErrorFields fields;
  const platform::CaughtError caught(error);
  if (const auto* thrown = caught.as<SpeechStreamSessionError>()) {
    fields.category = thrown->diagnosticCategory();
    fields.code = thrown->errorCode();
    fields.transport = thrown->diagnosticTransportFields();
  } else if (caught.is<platform::NativeErrorException>() || caught.is<std::system_error>()) {
    // Only the code is replaced here, so a native error still logs category=transport and the
    // "none" transport fields.
    fields.code = caught.native().code;
  }
  return fields;
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation renewal

void PersistentDictationTransport::endPreparationRenewal(const std::string& id) {
  // Cancelling wakes the loop from its sleep. A renewal that is already writing is not
  // interrupted, because send does not get the token. An id without a loop is left alone.
  auto renewal = preparationRenewals_.find(id);
  if (renewal == preparationRenewals_.end()) return;
  renewal->second.cancel();
  preparationRenewals_.erase(renewal);
}

void PersistentDictationTransport::beginPreparationRenewal(const std::string& id) {
  if (!supportsPreparationRenewal_ || channels_.count(id) == 0) return;
  auto entry = pendingAdmission_.find(id);
  // No entry means the request is not awaiting admission, and recorded frames mean it is no longer
  // idle. Either way no loop starts, which also covers a hand-off that has frames to replay.
  if (entry == pendingAdmission_.end() || !entry->second.frames.empty()) return;
  // Must come before the emplace below, which would keep an existing entry: the map would then
  // hold the old source and the new loop could not be cancelled through it.
  endPreparationRenewal(id);
  platform::CancellationSource source;
  preparationRenewals_.emplace(id, source);
  // The loop gets the current generation by value, so it ends by itself once that generation is
  // replaced.
  asio::co_spawn(executor_,
                 renewalLoop(weak_from_this(), id, generation_, preparationRenewalInterval_,
                             source.token()),
                 asio::detached);
}

Task<void> PersistentDictationTransport::renewalLoop(std::weak_ptr<PersistentDictationTransport> weak,
                                                     std::string id, std::string epoch,
                                                     platform::Duration interval,
                                                     platform::CancellationToken cancel) {
  for (;;) {
    if (cancel.isCancelled()) co_return;
    // Sleeping comes first, so the first renewal goes out one full interval after the loop starts.
    if (co_await platform::sleepFor(interval, cancel, platform::TimerClock::continuous) ==
        platform::SleepResult::cancelled)
      co_return;
    // The strong reference lasts for one pass only; held across the sleep, it would keep the
    // transport alive.
    auto self = weak.lock();
    if (!self) co_return;
    bool again = false;
    try {
      again = co_await self->renewPreparation(id, epoch, cancel);
    } catch (...) {
      // A failed renewal write ends the loop; the request learns of a dead
      // connection through its queue.
    }
    if (!again) co_return;
  }
}

Task<bool> PersistentDictationTransport::renewPreparation(std::string id, std::string epoch,
                                                          platform::CancellationToken cancel) {
  if (cancel.isCancelled() || generation_ != epoch || preparationRenewals_.count(id) == 0 ||
      channels_.count(id) == 0)
    co_return false;
  // The slot is shared by the requests of the connection, so a busy slot skips this turn, and true
  // makes the loop try again after another interval.
  if (renewalWrite_) co_return true;  // the previous renewal is still being written
  // A unique mark for this write. A teardown or hand-off may clear the slot during the await and
  // another renewal may take it; the comparison afterwards then leaves that newer mark alone.
  const std::string write = platform::makeUUID();
  renewalWrite_ = write;
  std::exception_ptr failure;
  try {
    co_await send(id, "connection.renew", std::nullopt);
  } catch (...) {
    // Kept until the slot is released; rethrowing at once would leave the slot taken and block
    // later renewals.
    failure = std::current_exception();
  }
  if (renewalWrite_ == write) renewalWrite_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

// ---------------------------------------------------------------------------
// Generation hand-off

Task<void> PersistentDictationTransport::moveUnadmittedWork(std::string id,
                                                            platform::CancellationToken cancel) {
  // Holds the transport until the hand-off ends.
  auto self = shared_from_this();
  // A disconnect has already cleared (and maybe replaced) the migration of a
  // cancelled hand-off.
  auto endMigration = [this, cancel] {
    if (!cancel.isCancelled()) migration_.reset();
  };

  if (cancel.isCancelled() || channels_.count(id) == 0) {
    endMigration();
    co_return;
  }
  endPreparationRenewal(id);

  // Fence the old connection: whatever it still delivers is stale, and
  // nothing more is written on it.
  confirmedConnection_->set(std::nullopt);
  // Changed before the reader and socket are cancelled, so that an error they report under the old
  // id is dropped by `failed` and does not tear down the new connection.
  generation_ = platform::makeUUID();
  if (reader_) {
    reader_->cancel();
    reader_.reset();
  }
  // An old renewal may still be pending on the old socket; freeing the slot lets the new
  // connection renew.
  renewalWrite_.reset();
  if (socket_) {
    socket_->cancel();
    socket_.reset();
  }
  if (opening_) {
    opening_->cancel.cancel();
    opening_.reset();
  }
  token_.reset();

  std::exception_ptr failure;
  std::size_t replayed = 0;
  try {
    co_await ensureConnectedOnActor();
    if (cancel.isCancelled()) throw platform::CancellationError();
    // The request may have ended while the connection was opening. The new connection stays open
    // and nothing is replayed.
    if (channels_.count(id) == 0) {
      endMigration();
      co_return;
    }
    // Announces the request on the new connection before any of its frames.
    co_await send(id, "connection.prepare", std::nullopt);
    beginPreparationRenewal(id);

    for (;;) {
      // Looked up again on each pass, since a write may let the entry vanish or grow. With two
      // frames recorded and a third appended during the second write, `replayed` is 2 and the size
      // 3, so the third is sent too.
      auto entry = pendingAdmission_.find(id);
      if (entry == pendingAdmission_.end() || replayed >= entry->second.frames.size()) break;
      if (cancel.isCancelled()) throw platform::CancellationError();
      // A copy, because the recorded vector may change while the write is awaited.
      const PendingAdmission::EarlyFrame frame = entry->second.frames[replayed];
      if (const auto* text = std::get_if<std::string>(&frame)) {
        std::string message = *text;
        if (!supportsAudioReceipts_) {
          // A draft begin may not announce receipts the new connection does
          // not take.
          Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
          if (!parsed.is_discarded() && parsed.is_object() &&
              textMember(parsed, "type") == std::optional<std::string>("draft.begin") &&
              parsed.contains("audio_receipts_version")) {
            // Only the copy changes: {"type":"draft.begin","audio_receipts_version":1} goes out as
            // {"type":"draft.begin"}, and the recorded frame keeps its member. Text that is not a
            // JSON object is sent unchanged.
            parsed.erase("audio_receipts_version");
            message = parsed.dump();
          }
        }
        co_await send(id, "connection.message", message);
      } else {
        co_await sendAudio(std::get<PendingAdmission::Audio>(frame).bytes, id);
      }
      ++replayed;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Catches a cancellation that arrived during the last write, after the loop's own check.
  if (!failure && cancel.isCancelled())
    failure = std::make_exception_ptr(platform::CancellationError());
  if (failure) {
    endMigration();
    // If a disconnect already removed the request, its queue has been dealt with and a second
    // teardown could hit a newer connection.
    if (channels_.count(id) != 0) co_await disconnectOnActor(failure);
    co_return;
  }

  endMigration();
  // An admission that came during the replay only set `ready`, as the loop still needed the
  // frames. An entry that is not ready stays, awaiting admission.
  if (auto entry = pendingAdmission_.find(id);
      entry != pendingAdmission_.end() && entry->second.ready) {
    pendingAdmission_.erase(entry);
  }
  Diagnostics::shared().record("[PersistentDictation] phase=generation_handoff replayed_frames=" + std::to_string(replayed) +
      " requestID=" + id + " connectionID=" + generation_);
}

// ---------------------------------------------------------------------------
// Failure and disconnect

Task<void> PersistentDictationTransport::failed(std::exception_ptr error, const std::string& epoch) {
  if (epoch != generation_) co_return;  // a connection already replaced
  if (auto session = sessionError(error)) {
    if (session->kind() == SpeechStreamSessionError::Kind::updateRequired && relay_.onUpdateRequired)
      relay_.onUpdateRequired();
    if (session->kind() == SpeechStreamSessionError::Kind::connectionClosed &&
        session->closeCode() == kReplacedCloseCode) {
      // Set before the teardown, and maintenance is stopped with it, so the loop does not reopen a
      // connection that a newer one replaced.
      superseded_ = true;
      if (maintenance_) {
        maintenance_->cancel();
        maintenance_.reset();
      }
    }
  }
  co_await disconnectOnActor(std::move(error));
}

// Has no await inside, so other coroutines on the actor cannot run between its steps.
Task<void> PersistentDictationTransport::disconnectOnActor(std::exception_ptr error) {
  for (auto& [id, renewal] : preparationRenewals_) renewal.cancel();
  preparationRenewals_.clear();
  supportsPreparationRenewal_ = false;
  supportsAudioReceipts_ = false;
  renewalWrite_.reset();

  confirmedConnection_->set(std::nullopt);

  // Saved for the log line, because the id is replaced below.
  const std::string endedConnection = generation_;
  const bool hadSocket = socket_ != nullptr;
  // Whole milliseconds since the last pong: 100.0 s against an uptime of 112.3456 s gives 12345. A
  // negative age is logged as 0.
  const double age = std::trunc((systemUptime() - lastPong_) * 1000.0);
  const int64_t heartbeatAge = age > 0 ? static_cast<int64_t>(age) : 0;

  generation_ = platform::makeUUID();

  if (opening_) {
    opening_->cancel.cancel();
    opening_.reset();
  }
  if (reader_) {
    reader_->cancel();
    reader_.reset();
  }
  if (socket_) {
    socket_->cancel();
    socket_.reset();
  }
  token_.reset();
  if (migration_) {
    migration_->cancel();
    migration_.reset();
  }

  // Moved out first, so that code reached from `finish` finds no registered requests. The clear is
  // needed because a moved-from map has no guaranteed content.
  auto queues = std::move(channels_);
  channels_.clear();
  pendingAdmission_.clear();
  diagnosticPreemption_.clear();
  preemptedOutcome_.clear();
  for (auto& [id, queue] : queues) queue->finish(error);

  // Without a socket nothing was disconnected, so repeated signed-out passes log nothing.
  if (hadSocket) {
    const ErrorFields fields = errorFields(error);
    Diagnostics::shared().record("[PersistentDictation] phase=connection_disconnected connectionID=" + endedConnection +
        " category=" + fields.category + " errorCode=" + std::to_string(fields.code) +
        " heartbeatAgeMilliseconds=" + std::to_string(heartbeatAge) + " " + fields.transport);
  }
  co_return;
}

// ---------------------------------------------------------------------------
// Maintenance

Task<void> PersistentDictationTransport::maintenanceLoop(std::weak_ptr<PersistentDictationTransport> weak,
                                                         const platform::Clock& clock,
                                                         platform::CancellationToken cancel) {
  // The clock outlives the transport, so the back-off may read it after the
  // transport is gone.
  ConnectionBackoff backoff(ConnectionBackoff::persistentConnectionPolicy(),
                            [&clock] { return clock.continuous(); });
  for (;;) {
    if (cancel.isCancelled()) co_return;
    {
      // Held for this block only and released before the sleep, so a waiting loop does not keep
      // the transport alive.
      auto self = weak.lock();
      if (!self) co_return;

      bool healthy = false;
      bool failed = false;
      const bool signedIn = self->relay_.accountSession && self->relay_.accountSession();
      if (!signedIn && !self->superseded_) {
        // Signed out is the normal state of a fresh start, not a failure to
        // throw and catch: each throw unwinds through tables the process
        // would otherwise never touch. The connection closes as a request's
        // would, and the pass counts as unhealthy.
        co_await self->disconnectOnActor(std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
        failed = true;
      } else {
        try {
          co_await self->ensureConnectedOnActor();
        } catch (...) {
          failed = true;
        }
      }
      if (!failed) {
        const double sincePong = self->systemUptime() - self->lastPong_;
        const double deadAge = std::chrono::duration<double>(kDeadConnectionAge).count();
        // A pong 40 s old exceeds the 35 s limit: the connection is torn down, the pass counts as
        // a failure, and the next pass after the back-off opens a new one.
        if (sincePong > deadAge) {
          co_await self->disconnectOnActor(
              std::make_exception_ptr(SpeechStreamSessionError::handshakeTimedOut()));
        } else if (!self->socket_) {
          healthy = true;
        } else {
          // A local reference keeps the socket alive during the write even if a disconnect resets
          // `socket_`.
          auto socket = self->socket_;
          try {
            co_await socket->sendText(kPing);
            healthy = true;
          } catch (...) {
            // The reader or the next pass deals with the socket.
          }
        }
      }
      if (healthy) {
        backoff.informOfSuccess();
      } else {
        backoff.informOfFailure();
      }
      self->sleepingUntil_ = backoff.releaseTime();
      self->sleepDelay_ = backoff.currentDelay();
      ++self->sleepCount_;
    }
    // The result can be ignored, since the top of the loop checks the token after a cancelled
    // sleep.
    co_await platform::sleepFor(backoff.timeUntilRelease(), cancel, platform::TimerClock::continuous);
    if (auto self = weak.lock()) self->sleepingUntil_.reset();
  }
}

}  // namespace rz
