#pragma once
// A small HTTPS client for the short requests the helper makes to its
// services (ticket exchange, uploads with a small reply).
//
// What every request through it gets, whatever the caller asks:
// - TLS only ("https" URLs); the peer is verified through OpenSSL's default
//   paths, which honour SSL_CERT_FILE. There is no plain-HTTP switch.
// - Redirects are never followed by `send`: a 3xx reply is the final reply.
//   `sendFollowingRedirects` follows them as the URL loading system does by
//   default, for the one service that is sent that way.
// - No cookies, cache or stored credentials: each session is ephemeral and
//   keeps nothing between requests.
// - The reply body is bounded: a reply whose Content-Length exceeds the limit
//   fails before its body is read, and a body that grows past the limit fails
//   as soon as it does, both with NSURLErrorDomain -1103
//   (dataLengthExceedsMaximum).
// - A header name or value holding a CR, LF or NUL is never sent: the
//   request fails with -1000 (badURL) before a connection is opened.
// - A request body may be a file, read from disk piece by piece as it is
//   sent, so an upload never holds its body in memory; a file that cannot
//   be opened fails with -1100 (fileDoesNotExist).
// - The whole request runs under a time limit on the runtime scheduler, so
//   virtual time drives it in tests; it fails with -1001 (timed out).
//
// Failures are thrown as platform::NativeErrorException in the URL loading
// system's form (transport_error.h); a caller's cancelled token ends the
// request with platform::CancellationError; a request still running when its
// session is invalidated fails with -999 (cancelled).
//
// Threading: sockets live on the process's network thread (network_thread.h); `send` may be
// awaited from any executor and resumes on the caller's. A session may be
// used and invalidated from any thread.
//
// Include this only where coroutines are written; it pulls in Asio (not
// Beast or OpenSSL).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/transport_error.h"

namespace rz::platform {

namespace url_error {
inline constexpr int64_t kUnsupportedURL = -1002;
inline constexpr int64_t kHTTPTooManyRedirects = -1007;
inline constexpr int64_t kFileDoesNotExist = -1100;
inline constexpr int64_t kDataLengthExceedsMaximum = -1103;
}  // namespace url_error

struct HTTPSRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order; "Host" and "Content-Length" are the client's own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, the body is this file's bytes instead of `body`, as long
  // as the file is when the request is written.
  std::filesystem::path bodyFile;
  Duration timeout = std::chrono::seconds(60);
};

struct HTTPSResponse {
  int status = 0;
  // As received, names as the server spelled them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

class HTTPSSession {
 public:
  HTTPSSession();
  // Invalidates the session, cancelling what still runs on it.
  ~HTTPSSession();
  HTTPSSession(const HTTPSSession&) = delete;
  HTTPSSession& operator=(const HTTPSSession&) = delete;

  // Sends `request` and reads the whole reply, its body at most
  // `maximumBodyBytes` long. The status is not examined.
  [[nodiscard]] Task<HTTPSResponse> send(HTTPSRequest request, std::size_t maximumBodyBytes,
                                         CancellationToken cancel = {});
  // Sends `request` and reads the reply up to the end of its header: the
  // answer holds the status and headers, never a body, whatever its size.
  // For callers that judge a reply by its status alone.
  [[nodiscard]] Task<HTTPSResponse> sendForStatus(HTTPSRequest request, CancellationToken cancel = {});
  // `send`, following each redirect (301, 302, 303, 307 and 308 with a
  // Location) as the URL loading system does by default: 303, and 301 or 302
  // after a POST, ask again with GET and no body; 307 and 308 repeat the
  // request as it was. Each hop gets the request's own time limit. More than
  // `kMaximumRedirects` fail with -1007; a Location that is not https fails
  // as any such URL does (-1002).
  static constexpr int kMaximumRedirects = 16;
  [[nodiscard]] Task<HTTPSResponse> sendFollowingRedirects(HTTPSRequest request, std::size_t maximumBodyBytes,
                                                           CancellationToken cancel = {});

  // Cancels every request running on the session (they fail with -999) and
  // refuses later ones the same way. Idempotent.
  void invalidateAndCancel();

  struct State;

 private:
  Task<HTTPSResponse> run(HTTPSRequest request, std::size_t maximumBodyBytes, bool headerOnly,
                          CancellationToken cancel);

  std::shared_ptr<State> state_;
};

}  // namespace rz::platform
