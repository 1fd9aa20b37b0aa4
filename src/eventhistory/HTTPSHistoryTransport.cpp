/*
 * Uploads one body per call and lets other threads stop it. Both public sends check the
 * destination, hold the whole body in memory and end in post(), which publishes a cancellation
 * source under the lock before it awaits the reply. cancel() and setSuspended() copy that source
 * out and trigger it.
 */
#include "eventhistory/HTTPSHistoryTransport.h"

#include <fstream>
#include <iterator>

#include "platform/coro.h"
#include "platform/https_client.h"
#include "platform/url.h"

namespace rz {
namespace {

[[noreturn]] void fail(int64_t code, const char* description) {
  throw platform::NativeErrorException(platform::NativeError{platform::kURLErrorDomain, code, description, nullptr});
}

void requirePlainHTTPS(const std::string& destination) {
  auto parsed = platform::parseURL(destination);
  // Compared as written: "HTTPS" is not accepted.
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->user || parsed->password) {
    fail(platform::url_error::kBadURL, "bad URL");
  }
}

}  // namespace

platform::Task<HistoryUploadReply> HTTPSHistoryTransport::send(std::string body, std::string destination) {
  requirePlainHTTPS(destination);
  co_return co_await post(std::move(destination), std::move(body), "application/json", std::chrono::seconds(20));
}

platform::Task<HistoryUploadReply> HTTPSHistoryTransport::sendFile(std::filesystem::path file,
                                                                   std::string destination) {
  requirePlainHTTPS(destination);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw platform::NativeErrorException(platform::NativeError{
        platform::kURLErrorDomain, -1100, "file does not exist", nullptr});  // fileDoesNotExist
  }
  // Binary mode keeps the gzip bytes unchanged. The extra parentheses around the first iterator
  // make this a variable; without them it would declare a function.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  co_return co_await post(std::move(destination), std::move(body), "application/x-ndjson",
                          std::chrono::seconds(180));
}

platform::Task<HistoryUploadReply> HTTPSHistoryTransport::post(std::string destination, std::string body,
                                                               const char* contentType, std::chrono::seconds limit) {
  platform::CancellationSource source;
  {
    // Checking and publishing under one lock leaves no gap: a concurrent suspension is either seen
    // here or finds this source in active_. The block ends before the co_await, so the mutex is
    // not held across a suspension.
    std::lock_guard guard(lock_);
    if (suspended_) fail(platform::url_error::kCancelled, "cancelled");
    active_ = source;
  }
  platform::HTTPSRequest request;
  request.method = "POST";
  request.url = std::move(destination);
  request.headers = {{"Content-Type", contentType}, {"Content-Encoding", "gzip"}};
  request.body = std::move(body);
  request.timeout = limit;
  platform::HTTPSResponse response;
  try {
    platform::HTTPSSession session;
    response = co_await session.send(std::move(request), kMaxReplyBytes, source.token());
  } catch (const platform::CancellationError&) {
    fail(platform::url_error::kCancelled, "cancelled");
  } catch (const platform::NativeErrorException& error) {
    // Domain and code are compared together, since a code has meaning only within its domain.
    if (error.error().domain == platform::kURLErrorDomain &&
        error.error().code == platform::url_error::kDataLengthExceedsMaximum) {
      fail(platform::url_error::kBadServerResponse, "bad server response");
    }
    throw;
  }
  co_return HistoryUploadReply{std::move(response.body), response.status};
}

void HTTPSHistoryTransport::cancel() {
  std::optional<platform::CancellationSource> running;
  {
    std::lock_guard guard(lock_);
    running = active_;
  }
  // Called after the lock is released, so whatever cancellation sets off can take lock_ itself.
  if (running) running->cancel();
}

void HTTPSHistoryTransport::setSuspended(bool suspended) {
  std::optional<platform::CancellationSource> running;
  {
    std::lock_guard guard(lock_);
    suspended_ = suspended;
    // Resuming leaves the copy empty and cancels nothing.
    if (suspended) running = active_;
  }
  if (running) running->cancel();
}

}  // namespace rz
