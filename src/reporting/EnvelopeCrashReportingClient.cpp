/*
 * Turns captured events and logs into JSON envelopes and posts them over HTTPS. Until `start` has
 * succeeded, captures send nothing. A capture counts itself in flight under the lock, then runs
 * the hooks and the encoding on the background pool, and `send` spawns the delivery on the serial
 * queue's executor. The count drops when a hook discards the item or when the delivery attempt
 * ends, and `flush` waits for it to reach zero. Background work shares ownership of the State, so
 * it does not depend on the client object.
 */
#include "reporting/EnvelopeCrashReportingClient.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/DiagnosticEvent.h"
#include "platform/coro.h"
#include "platform/files.h"
#include "platform/https_client.h"
#include "platform/random.h"
#include "platform/serial_queue.h"
#include "reporting/SentryFeedbackEnvelope.h"

namespace rz {

namespace {

using JSON = nlohmann::json;

JSON valueJSON(const CrashReportValue& value) {
  return std::visit(
      [](const auto& held) -> JSON {
        // The branch must be chosen at compile time, since JSON has no conversion from monostate;
        // an unset value becomes null.
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
          return nullptr;
        } else {
          return held;
        }
      },
      value);
}

JSON mapJSON(const CrashReportMap& map) {
  // Starting from an object makes an empty map come out as {} rather than null.
  JSON object = JSON::object();
  for (const auto& [key, value] : map) object[key] = valueJSON(value);
  return object;
}

// The log format's typed attribute.
JSON attributeJSON(const CrashReportValue& value) {
  // A variant holds one alternative, so at most one test below matches and the rest stay "string".
  // The integer 3 becomes {"type":"integer","value":3}.
  const char* type = "string";
  if (std::holds_alternative<bool>(value)) type = "boolean";
  if (std::holds_alternative<int64_t>(value)) type = "integer";
  if (std::holds_alternative<double>(value)) type = "double";
  return {{"type", type}, {"value", valueJSON(value)}};
}

JSON eventJSON(const CrashReportEvent& event, const CrashReportingOptions& options, const std::string& now) {
  JSON payload = {{"event_id", event.eventID},
                  {"level", event.level},
                  {"platform", "native"},
                  {"timestamp", event.timestamp.value_or(now)},
                  {"release", options.release},
                  {"environment", options.environment},
                  {"dist", options.distribution},
                  {"contexts", JSON::object()},
                  {"extra", mapJSON(event.extra)}};
  // Parts that are unset or empty are left out from here on. Tags and fingerprint go by whether
  // they are set, so a set but empty one is still written.
  if (event.logger) payload["logger"] = *event.logger;
  if (event.message) payload["message"] = {{"formatted", *event.message}};
  if (event.error) payload["error"] = *event.error;
  if (!event.user.empty()) payload["user"] = event.user;
  if (!event.request.empty()) payload["request"] = event.request;
  if (!event.breadcrumbs.empty()) payload["breadcrumbs"] = event.breadcrumbs;
  for (const auto& [name, context] : event.contexts) payload["contexts"][name] = mapJSON(context);
  if (event.tags) payload["tags"] = *event.tags;
  if (event.fingerprint) payload["fingerprint"] = *event.fingerprint;
  if (!event.exceptions.empty()) {
    JSON values = JSON::array();
    for (const auto& exception : event.exceptions) {
      JSON item = {{"type", exception.type}};
      if (exception.value) item["value"] = *exception.value;
      if (exception.mechanism) {
        JSON mechanism = {{"type", exception.mechanism->type}};
        if (exception.mechanism->description) mechanism["description"] = *exception.mechanism->description;
        if (!exception.mechanism->data.empty()) mechanism["data"] = exception.mechanism->data;
        if (exception.mechanism->helpLink) mechanism["help_link"] = *exception.mechanism->helpLink;
        item["mechanism"] = mechanism;
      }
      if (!exception.frames.empty()) {
        JSON frames = JSON::array();
        // Sentry expects the oldest call first, so the stored order is reversed: frames held as c,
        // b, a are sent as a, b, c.
        for (auto frame = exception.frames.rbegin(); frame != exception.frames.rend(); ++frame) {
          frames.push_back({{"function", *frame}});
        }
        item["stacktrace"] = {{"frames", frames}};
      }
      if (exception.threadID) item["thread_id"] = *exception.threadID;
      values.push_back(item);
    }
    payload["exception"] = {{"values", values}};
  }
  return payload;
}

// Sentry's event ids carry no hyphens, so a 36-character UUID becomes 32 characters.
std::string newEventID() {
  std::string id;
  for (char c : platform::makeUUID()) {
    if (c != '-') id += c;
  }
  return id;
}

}  // namespace

struct EnvelopeCrashReportingClient::State {
  std::mutex lock;
  std::condition_variable idle;
  bool started = false;
  CrashReportingOptions options;  // fixed once started
  SentryFeedbackEnvelopePolicy::Destination destination;
  int64_t inFlight = 0;
  platform::SerialQueue queue{"com.rirerezudu.crash-reporting", platform::QualityOfService::utility};

  // Must run once for each increment of `inFlight`; a missed call would make every later `flush`
  // run to its timeout.
  void finished() {
    std::lock_guard guard(lock);
    --inFlight;
    idle.notify_all();
  }
};

EnvelopeCrashReportingClient::EnvelopeCrashReportingClient() : state_(std::make_shared<State>()) {}

// Does not wait for pending deliveries; a caller that needs them finished calls `flush` first.
EnvelopeCrashReportingClient::~EnvelopeCrashReportingClient() = default;

bool EnvelopeCrashReportingClient::start(const CrashReportingOptions& options) {
  // Destination and folder are checked before any state changes, so a failed start can simply be
  // tried again.
  auto destination = SentryFeedbackEnvelopePolicy::destination(options.dsn);
  if (!destination) return false;
  // The folders made on the way ("Library/Caches" and the bundle's own) are
  // private like the cache itself.
  std::error_code error = platform::files::createDirectories(options.cacheDirectory, 0700);
  // `error` is tested first because is_directory overwrites it. The chmod also covers a folder
  // that already existed.
  if (error || !std::filesystem::is_directory(options.cacheDirectory, error) ||
      ::chmod(options.cacheDirectory.c_str(), 0700) != 0) {
    return false;
  }
  std::lock_guard guard(state_->lock);
  // A repeated start succeeds but keeps the first options and destination.
  if (state_->started) return true;
  // Options and destination are written under the lock before `started` is set, and not again.
  // Background work reads them without the lock because its capture saw `started` under it.
  state_->options = options;
  state_->destination = std::move(*destination);
  state_->started = true;
  return true;
}

// Any id the caller set is replaced. The new one is returned even if the event is not sent, so it
// is no proof of delivery.
std::string EnvelopeCrashReportingClient::captureEvent(CrashReportEvent event) {
  event.eventID = newEventID();
  const std::string id = event.eventID;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->started) return id;
    // Counted before the work is detached, so a `flush` right after this call already waits for
    // it.
    ++state_->inFlight;
  }
  platform::BackgroundPool::detach([state = state_, event = std::move(event)]() mutable {
    auto kept = state->options.hooks ? state->options.hooks->beforeSend(std::move(event))
                                     : std::optional<CrashReportEvent>(std::move(event));
    if (!kept) return state->finished();
    const auto now = formatDiagnosticTimestamp(std::chrono::system_clock::now());
    // Replacing bytes that are not UTF-8 keeps dump from throwing, which would skip the delivery
    // and leave the count raised.
    auto payload = eventJSON(*kept, state->options, now).dump(-1, ' ', false, JSON::error_handler_t::replace);
    send(state, "event", "application/json", std::move(payload), kept->eventID);
  });
  return id;
}

void EnvelopeCrashReportingClient::captureLog(CrashReportLog log) {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->started || !state_->options.enableLogs) return;
    ++state_->inFlight;
  }
  platform::BackgroundPool::detach([state = state_, log = std::move(log)]() mutable {
    const auto& options = state->options;
    // Set before the hook runs, so the hook sees these and may change them; they overwrite caller
    // attributes of the same names.
    log.attributes["sentry.environment"] = options.environment;
    log.attributes["sentry.release"] = options.release;
    log.attributes["sentry.dist"] = options.distribution;
    log.attributes["sentry.sdk.name"] = std::string(kSDKName);
    log.attributes["sentry.sdk.version"] = std::string(kSDKVersion);
    auto kept = options.hooks ? options.hooks->beforeSendLog(std::move(log))
                              : std::optional<CrashReportLog>(std::move(log));
    if (!kept) return state->finished();
    JSON attributes = JSON::object();
    for (const auto& [name, value] : kept->attributes) attributes[name] = attributeJSON(value);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    JSON item = {{"timestamp", now}, {"level", kept->level}, {"body", kept->body}, {"attributes", attributes}};
    // A batch of exactly one entry, which the "item_count" of 1 in `send` relies on.
    JSON payload = {{"items", JSON::array({item})}};
    send(state, "log", "application/vnd.sentry.items.log+json",
         payload.dump(-1, ' ', false, JSON::error_handler_t::replace), {});
  });
}

void EnvelopeCrashReportingClient::send(const std::shared_ptr<State>& state, std::string itemType,
                                        std::string contentType, std::string payload, std::string eventID) {
  JSON header = {{"sent_at", formatDiagnosticTimestamp(std::chrono::system_clock::now())}};
  if (!eventID.empty()) header["event_id"] = eventID;
  JSON itemHeader = {{"type", itemType}, {"content_type", contentType}, {"length", payload.size()}};
  if (itemType == "log") itemHeader["item_count"] = 1;
  platform::HTTPSRequest request;
  request.method = "POST";
  request.url = state->destination.envelopeURL;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", state->destination.authorization}};
  // An envelope is three parts split by newlines: header, item header, payload. The length counts
  // the payload's bytes, so {"a":1} gives 7.
  request.body = header.dump() + "\n" + itemHeader.dump() + "\n" + payload;
  request.timeout = std::chrono::seconds(30);
  // State and request are parameters, not captures, because the coroutine frame keeps its
  // parameters while the lambda itself is gone once `send` returns.
  auto deliver = [](std::shared_ptr<State> state, platform::HTTPSRequest request) -> platform::Task<void> {
    try {
      platform::HTTPSSession session;
      co_await session.send(std::move(request), 64 * 1024);
    } catch (...) {
      // A report that cannot be delivered is dropped; reporting never
      // retries at the expense of the process.
    }
    // Placed after the try block so that failed deliveries lower the count too.
    state->finished();
  };
  platform::spawnOn(platform::executorOf(state->queue), deliver(state, std::move(request)),
                    [](std::exception_ptr) {});
}

// Returns without a sign of whether the time ran out. The wait releases the lock so `finished` can
// take it, and captures made meanwhile prolong it; with nothing in flight it returns at once.
void EnvelopeCrashReportingClient::flush(double timeoutSeconds) {
  std::unique_lock guard(state_->lock);
  state_->idle.wait_for(guard, std::chrono::duration<double>(timeoutSeconds),
                        [&] { return state_->inFlight == 0; });
}

}  // namespace rz
