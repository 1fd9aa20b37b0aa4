#include "platform/tls_socket.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/background_threads.h"
#include "platform/coro.h"
#include "platform/executor_timers.h"
#include "platform/host_routes.h"
#include "platform/installed_value.h"
#include "platform/trusted_certificates.h"

namespace rz::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// OpenSSL frees its global locks and tables in an exit handler of its own,
// which runs while a network thread may still be ending a connection (the
// thread is stopped later, or never, as the process ends): that thread then
// takes a freed lock. Initialised before main with no exit handler, OpenSSL
// keeps them until the process is gone. Only the base is set up here: its
// configuration file, its ciphers and its error texts (thousands of strings
// in a table) wait for the first TLS context, which the first connection makes
// (verifyingContext), so a helper that connects nowhere pays for none of it.
[[maybe_unused]] const bool kOpenSSLKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Work other threads hand to the network thread. A post to the context
// itself interrupts the thread's wait for its sockets while the poster holds
// the context's lock; the woken thread then asks for that lock at once and
// sleeps on it until the poster lets go, paying a second wake-up. Here the
// poster takes only the inbox's own lock and signals an event descriptor
// after releasing it; the thread takes the whole batch in one turn.
class NetworkInbox {
 public:
  explicit NetworkInbox(asio::io_context& io) : io_(io), signal_(io) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      broken_ = true;
      return;
    }
    signal_.assign(fd);
    awaitSignal();
  }

  template <typename Function>
  void push(Function&& function) {
    auto work = std::make_unique<WorkOf<std::decay_t<Function>>>(std::forward<Function>(function));
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      if (!broken_) {
        queued_.push_back(std::move(work));
        wake = !std::exchange(signalled_, true);
      }
    }
    if (work) {
      asio::post(io_, [work = std::move(work)] { work->run(); });
      return;
    }
    if (wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(signal_.native_handle(), &one, sizeof one);
    }
  }

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
  };
  template <typename Function>
  struct WorkOf final : Work {
    explicit WorkOf(Function f) : function(std::move(f)) {}
    void run() override { std::move(function)(); }
    Function function;
  };

  void awaitSignal() {
    signal_.async_read_some(asio::buffer(&count_, sizeof count_),
                            [this](error_code ec, std::size_t) { onSignal(ec); });
  }

  void onSignal(error_code ec) {
    {
      std::lock_guard guard(lock_);
      running_.swap(queued_);
      signalled_ = false;
      // A descriptor that fails stops being waited on: what comes later is
      // posted to the context directly.
      if (ec) broken_ = true;
    }
    if (!ec) awaitSignal();
    for (auto& work : running_) work->run();
    running_.clear();
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor signal_;
  std::uint64_t count_ = 0;
  std::mutex lock_;
  std::vector<std::unique_ptr<Work>> queued_;
  bool signalled_ = false;
  bool broken_ = false;
  std::vector<std::unique_ptr<Work>> running_;  // the network thread's only
};

// The context's executor, with work from other threads going through the
// inbox.
template <typename Inner>
class NetworkScheduling {
 public:
  NetworkScheduling(const Inner& inner, NetworkInbox* inbox) noexcept : inner_(inner), inbox_(inbox) {}

  template <typename Property>
  auto query(const Property& property) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
          -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                              typename asio::query_result<const Inner&, Property>::type> {
    return asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const -> std::enable_if_t<
      asio::can_require<const Inner&, Property>::value,
      NetworkScheduling<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
    using Required = std::decay_t<typename asio::require_result<const Inner&, Property>::type>;
    return NetworkScheduling<Required>(asio::require(inner_, property), inbox_);
  }

  template <typename Property>
  auto prefer(const Property& property) const -> std::enable_if_t<
      asio::can_prefer<const Inner&, Property>::value,
      NetworkScheduling<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
    using Preferred = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return NetworkScheduling<Preferred>(asio::prefer(inner_, property), inbox_);
  }

  template <typename Function>
  void execute(Function&& function) const {
    if (inner_.running_in_this_thread()) {
      inner_.execute(std::forward<Function>(function));
    } else {
      inbox_->push(std::forward<Function>(function));
    }
  }

  friend bool operator==(const NetworkScheduling& a, const NetworkScheduling& b) noexcept {
    return a.inner_ == b.inner_ && a.inbox_ == b.inbox_;
  }
  friend bool operator!=(const NetworkScheduling& a, const NetworkScheduling& b) noexcept { return !(a == b); }

 private:
  template <typename>
  friend class NetworkScheduling;

  Inner inner_;
  NetworkInbox* inbox_;
};

struct NetworkThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  NetworkInbox inbox{io};
  std::thread thread{[this] {
    // Named so a profile or a thread listing tells it from the pool's.
    ::pthread_setname_np(::pthread_self(), "rz-network");
    io.run();
  }};
};

class NetworkRunner final : public TaskRunner, public RunsOnExecutor {
 public:
  void post(std::function<void()> task) override { asio::post(networkExecutor(), std::move(task)); }
  bool runsTasksOnCurrentThread() const override {
    return networkContext().get_executor().running_in_this_thread();
  }
  asio::any_io_executor executor() const override { return networkContext().get_executor(); }
};

bool isIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The endpoint of an address and a port number; none for a name or a
// service, which the resolver looks up.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  unsigned short number = 0;
  const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (failed != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return asio::ip::tcp::endpoint(address, number);
}

}  // namespace

namespace {
std::atomic<NetworkThread*> startedNetwork{nullptr};
}  // namespace

asio::io_context& networkContext() {
  // Never destroyed: sockets may outlive static destruction's order. Its
  // thread is ended before that (endNetworkThread).
  static NetworkThread* const network = [] {
    auto* created = new NetworkThread;
    startedNetwork.store(created, std::memory_order_release);
    return created;
  }();
  return network->io;
}

void endNetworkThread() {
  NetworkThread* network = startedNetwork.exchange(nullptr, std::memory_order_acq_rel);
  if (!network) return;
  network->io.stop();
  if (network->thread.joinable()) network->thread.join();
}

bool isNetworkContext(const asio::execution_context& context) {
  const NetworkThread* network = startedNetwork.load(std::memory_order_acquire);
  return network && &context == &network->io;
}

asio::any_io_executor networkExecutor() {
  asio::io_context& io = networkContext();
  NetworkThread* network = startedNetwork.load(std::memory_order_acquire);
  if (!network) return io.get_executor();  // ended: nothing runs either way
  return NetworkScheduling<asio::io_context::executor_type>(io.get_executor(), &network->inbox);
}

TaskRunner& networkRunner() {
  static NetworkRunner* const runner = new NetworkRunner;
  return *runner;
}

namespace {

// Never destroyed: a connection may be made on the network thread while the
// process ends.
InstalledValue<std::filesystem::path>& installedTrust() {
  static auto* file = new InstalledValue<std::filesystem::path>;
  return *file;
}

}  // namespace

std::optional<std::filesystem::path> installTrustedCertificates(std::optional<std::filesystem::path> file) {
  return installedTrust().install(std::move(file));
}

std::optional<std::filesystem::path> installedTrustedCertificates() { return installedTrust().get(); }

namespace {

// Where the roots a new connection trusts come from, as far as it decides
// whether a context made earlier still trusts the same: the installed file,
// else the environment's names for OpenSSL's default paths, with the file's
// size and modification time (a file rewritten in place is read again).
struct TrustSource {
  std::optional<std::filesystem::path> installed;
  std::string defaultFile;
  std::string defaultFolder;
  std::optional<std::filesystem::file_time_type> modified;
  std::uintmax_t size = 0;
  bool operator==(const TrustSource&) const = default;
};

std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

TrustSource currentTrustSource() {
  TrustSource source;
  source.installed = installedTrustedCertificates();
  if (!source.installed) {
    source.defaultFile = environmentOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    source.defaultFolder = environmentOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  }
  const std::filesystem::path file = source.installed ? *source.installed : std::filesystem::path(source.defaultFile);
  error_code ec;
  const auto modified = std::filesystem::last_write_time(file, ec);
  if (!ec) source.modified = modified;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) source.size = size;
  return source;
}

// Set up before any stream is made on it: a stream takes the context's
// verification settings when it is made.
std::shared_ptr<asio::ssl::context> makeVerifyingContext(const TrustSource& source) {
  // Once for the process: the texts of TLS and crypto errors, which the
  // connection's failures are described with.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (source.installed) {
    // An unreadable file leaves the context with no roots: every peer is
    // then refused, never trusted by another path.
    error_code ignored;
    tls->load_verify_file(source.installed->string(), ignored);
  } else {
    tls->set_default_verify_paths();
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// One context for every connection while the roots stay the same. Making
// one loads OpenSSL's ciphers and digests, parses every root of the file
// and lists the default folder: about 2 ms, which each connection paid
// again. A client context keeps no sessions (OpenSSL caches a client's only
// when asked), so sharing it changes no handshake; each stream keeps its
// own host name check.
std::shared_ptr<asio::ssl::context> verifyingContext() {
  struct Kept {
    std::mutex lock;
    TrustSource source;
    std::shared_ptr<asio::ssl::context> context;
  };
  static auto* const kept = new Kept;  // never destroyed: a connection may be made while the process ends
  TrustSource source = currentTrustSource();
  std::lock_guard guard(kept->lock);
  if (!kept->context || !(kept->source == source)) {
    kept->context = makeVerifyingContext(source);
    kept->source = std::move(source);
  }
  return kept->context;
}

}  // namespace

struct TLSConnection::State {
  State(asio::io_context& io, const std::string& host)
      : host(host), tls(verifyingContext()), stream(io, *tls), resolver(io) {
    // SNI carries names only; an address is checked against the certificate
    // all the same.
    if (!isIPAddress(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
  }

  const std::string host;
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream
  Stream stream;
  asio::ip::tcp::resolver resolver;
};

TLSConnection::TLSConnection(asio::io_context& io, const std::string& host)
    : state_(std::make_unique<State>(io, host)) {}

TLSConnection::~TLSConnection() = default;

void TLSConnection::keepRecordBuffers() { SSL_clear_mode(state_->stream.native_handle(), SSL_MODE_RELEASE_BUFFERS); }
TLSConnection::TLSConnection(TLSConnection&&) noexcept = default;
TLSConnection& TLSConnection::operator=(TLSConnection&&) noexcept = default;

TLSConnection::executor_type TLSConnection::get_executor() noexcept { return state_->stream.get_executor(); }

Task<error_code> TLSConnection::open(std::string port, std::function<bool()> stopped) {
  State& state = *state_;
  error_code ec;
  // A routed host is connected to at its route's address; it is still
  // verified by its own name (set on the stream above).
  std::string host = state.host;
  if (auto route = routeFor(host, port)) {
    host = std::move(route->host);
    port = std::move(route->port);
  }
  if (const auto literal = literalEndpoint(host, port)) {
    // An address and a port number resolve to themselves: Asio would still
    // hand them to its resolver's thread (started for it) and back.
    if (stopped()) co_return ec;
    const std::array<asio::ip::tcp::endpoint, 1> endpoints{*literal};
    co_await beast::get_lowest_layer(state.stream)
        .async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto endpoints =
        co_await state.resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped()) co_return ec;
    co_await beast::get_lowest_layer(state.stream)
        .async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || stopped()) co_return ec;
  // Every write here is a small frame the service waits for (a live word's
  // audio, a finish); Nagle would hold one back until the last is
  // acknowledged, adding a delayed acknowledgement's wait to it.
  error_code ignored;
  beast::get_lowest_layer(state.stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await state.stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void TLSConnection::open(std::string port, std::function<bool()> stopped, std::function<void(ErrorCode)> done) {
  asio::co_spawn(
      get_executor(),
      [](TLSConnection& connection, std::string port, std::function<bool()> stopped,
         std::function<void(ErrorCode)> done) -> Task<void> {
        done(co_await connection.open(std::move(port), std::move(stopped)));
      }(*this, std::move(port), std::move(stopped), std::move(done)),
      asio::detached);
}

void TLSConnection::cancelResolution() { state_->resolver.cancel(); }

void TLSConnection::closeSocket() {
  error_code ignored;
  beast::get_lowest_layer(state_->stream).socket().close(ignored);
}

// The TLS stream's operations complete on the stream's own executor (the
// network thread's), which is where every caller's handler runs: Asio 1.81
// cannot post to the executor an erased handler carries.
namespace {
template <typename Handler>
auto onStreamExecutor(Handler done) {
  return [done = std::move(done)](auto... results) mutable { std::move(done)(results...); };
}
}  // namespace

void TLSConnection::readSome(asio::mutable_buffer buffer, Transferred done) {
  state_->stream.async_read_some(buffer, onStreamExecutor(std::move(done)));
}

void TLSConnection::writeSome(std::vector<asio::const_buffer> pieces, Transferred done) {
  state_->stream.async_write_some(pieces, onStreamExecutor(std::move(done)));
}

void TLSConnection::teardown(beast::role_type role, Completed done) {
  using beast::websocket::async_teardown;
  async_teardown(role, state_->stream, onStreamExecutor(std::move(done)));
}

}  // namespace rz::platform
