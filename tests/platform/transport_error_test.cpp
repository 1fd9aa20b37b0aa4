/*
 * Checks how transportError turns Boost, Beast, OpenSSL and standard library codes into a
 * NativeError with a domain, a code and a description. One table feeds it ready-made codes, and a
 * death test runs it on the network thread while the process exits. The fixture at the end gets
 * its errors from a real TLS exchange over loopback: a peer thread runs servePeer while the test
 * thread runs clientRead. Both use the fixture's acceptor and certificate authority, so the peer
 * is joined before the fixture goes away.
 */
#include "platform/transport_error.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/network_thread.h"
#include "platform/transport_error_boost.h"
#include "support/temp_home.h"
#include "support/test_tls.h"
#include "support/tls_server_context.h"

namespace rz::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr auto opening = TransportStage::opening;
constexpr auto established = TransportStage::established;
constexpr auto plain = TransportSecurity::plain;
constexpr auto tls = TransportSecurity::tls;

const std::string kURL = "NSURLErrorDomain";
const std::string kPOSIX = "NSPOSIXErrorDomain";
const std::string kOSStatus = "NSOSStatusErrorDomain";

// Asio carries an OpenSSL error as the packed value of library and reason under its SSL category,
// so the bare reason number has to go through ERR_PACK first.
error_code sslError(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
}

TEST(TransportErrorTest, MapsSocketTlsAndWebSocketErrorsToTheNativeDomains) {
  // The expected codes are literals rather than errno macros because Darwin numbers some errors
  // its own way: EAGAIN is 11 on Linux and 35 on Darwin.
  struct Case {
    const char* label;
    error_code error;
    TransportStage stage;
    TransportSecurity security;
    std::string domain;
    int64_t code;
  } cases[] = {
      // Opening a connection: the URL loading system's codes.
      {"refused", asio::error::connection_refused, opening, tls, kURL, -1004},
      {"reset while opening", asio::error::connection_reset, opening, tls, kURL, -1005},
      {"timed out while opening", asio::error::timed_out, opening, plain, kURL, -1001},
      {"host unreachable", asio::error::host_unreachable, opening, tls, kURL, -1004},
      {"network down", asio::error::network_down, opening, tls, kURL, -1009},
      {"network unreachable", asio::error::network_unreachable, opening, tls, kURL, -1009},
      {"unknown host", asio::error::host_not_found, opening, tls, kURL, -1003},
      {"resolver try again", asio::error::host_not_found_try_again, opening, tls, kURL, -1006},
      {"eof while opening", asio::error::eof, opening, tls, kURL, -1005},
      {"beast timeout", beast::error::timeout, opening, tls, kURL, -1001},
      {"certificate not trusted", sslError(SSL_R_CERTIFICATE_VERIFY_FAILED), opening, tls, kURL, -1202},
      {"tls handshake failure", sslError(SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE), opening, tls, kURL, -1200},
      {"upgrade refused", beast::websocket::error::upgrade_declined, opening, tls, kURL, -1011},
      {"bad http response", beast::http::error::bad_version, opening, tls, kURL, -1011},
      {"cancelled", asio::error::operation_aborted, opening, tls, kURL, -999},
      // An open connection: POSIX errors with Darwin numbers, Secure
      // Transport statuses for TLS ends.
      {"reset", asio::error::connection_reset, established, tls, kPOSIX, 54},
      {"aborted", asio::error::connection_aborted, established, tls, kPOSIX, 53},
      {"broken pipe", asio::error::broken_pipe, established, plain, kPOSIX, 32},
      {"not connected", asio::error::not_connected, established, tls, kPOSIX, 57},
      {"timed out", asio::error::timed_out, established, tls, kPOSIX, 60},
      {"refused", asio::error::connection_refused, established, plain, kPOSIX, 61},
      {"network down", asio::error::network_down, established, tls, kPOSIX, 50},
      {"network unreachable", asio::error::network_unreachable, established, tls, kPOSIX, 51},
      {"host unreachable", asio::error::host_unreachable, established, tls, kPOSIX, 65},
      {"close_notify then eof", asio::error::eof, established, tls, kOSStatus, -9805},
      {"eof without tls", asio::error::eof, established, plain, kPOSIX, 57},
      {"tls cut without close_notify", asio::ssl::error::stream_truncated, established, tls, kPOSIX, 57},
      {"websocket closed", beast::websocket::error::closed, established, tls, kPOSIX, 57},
      {"reserved close code", beast::websocket::error::bad_close_code, established, tls, kPOSIX, 57},
      {"message too big", beast::websocket::error::message_too_big, established, tls, kPOSIX, 40},
      // Errno values the table does not name keep their POSIX meaning.
      {"no such file", error_code(ENOENT, boost::system::system_category()), established, tls, kPOSIX, 2},
      {"try again", error_code(EAGAIN, boost::system::system_category()), opening, tls, kPOSIX, 35},
  };
  // Stage and security matter as much as the error: connection_reset gives -1005 in the URL domain
  // while opening but 54 in the POSIX domain once established, and eof on an established
  // connection gives -9805 with TLS but 57 without. The label names the row that failed.
  for (const Case& c : cases) {
    NativeError native = transportError(c.error, c.stage, c.security);
    EXPECT_EQ(native.domain, c.domain) << c.label;
    EXPECT_EQ(native.code, c.code) << c.label;
    EXPECT_FALSE(native.description.empty()) << c.label;
  }
}

TEST(TransportErrorTest, StandardLibraryErrorCodesMapLikeBoostOnes) {
  // make_error_code puts the value in the standard generic category, so the number handed over is
  // the host's errno, 104 for this one on Linux, and it still has to come out as Darwin's 54.
  std::error_code reset = std::make_error_code(std::errc::connection_reset);
  NativeError native = transportError(reset.category().name(), reset.value(), established, tls);
  EXPECT_EQ(native.domain, kPOSIX);
  EXPECT_EQ(native.code, 54);
}

TEST(TransportErrorTest, AnUnknownCategoryKeepsItsNameAndValue) {
  NativeError native = transportError("example.category", 7, established, tls);
  EXPECT_EQ(native.domain, "example.category");
  EXPECT_EQ(native.code, 7);
}

// The network thread is never joined, so it can still be translating a
// socket's error while the process runs its exit handlers; the translation
// must not rest on anything those handlers tear down.
TEST(TransportErrorTest, TheNetworkThreadCanTranslateErrorsWhileTheProcessExits) {
  // This style starts the test binary afresh for the child process instead of only forking, since
  // threads other than the forking one do not exist in a forked child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> translating{false};
        asio::post(networkContext(), [&translating] {
          // The loop has no end, so a translation can be under way at whatever moment the exit
          // handlers run. Its reference to the flag stays valid because std::exit does not unwind
          // the caller's stack.
          const error_code lost = asio::error::eof;
          for (;;) {
            (void)transportError(lost, established, tls);
            // Set after a full translation, so the exit starts once the thread is known to be
            // inside the loop.
            translating.store(true, std::memory_order_release);
          }
        });
        while (!translating.load(std::memory_order_acquire)) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The table's TLS rows rest on which error Asio reports for each way a peer
// can end a TLS stream; check that against a real loopback TLS server.
class TransportErrorTlsTest : public ::testing::Test {
 protected:
  enum class PeerEnd { closeNotify, cutWithoutCloseNotify };

  // Accepts one TLS client, writes one byte, ends the stream as asked.
  void servePeer(PeerEnd end) {
    asio::ssl::context context = test::serverTLSContext(authority_);
    asio::ssl::stream<asio::ip::tcp::socket> stream(serverIO_, context);
    // These calls throw on failure, for instance when the client rejects the certificate. The
    // threads that run servePeer catch that, because an exception leaving a thread function would
    // terminate the process.
    acceptor_.accept(stream.next_layer());
    stream.handshake(asio::ssl::stream_base::server);
    asio::write(stream, asio::buffer("x", 1));
    error_code ignored;
    if (end == PeerEnd::closeNotify) stream.shutdown(ignored);  // sends close_notify, waits for the reply
    // In the cut case this is all the client sees: TCP ends with no TLS closing alert before it,
    // which Asio reports as stream_truncated rather than eof.
    stream.next_layer().close(ignored);
  }

  // Connects, reads until the stream ends; the error that ended it.
  error_code clientRead(bool trustAuthority) {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // Without this the context holds no trusted root, so verify_peer makes the handshake fail on
    // the test authority's certificate.
    if (trustAuthority) context.load_verify_file(authority_.caCertificateFile().string());
    context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    // The acceptor has been listening since the fixture was built, so this can succeed even if the
    // peer thread has not reached accept yet.
    stream.next_layer().connect(acceptor_.local_endpoint());
    error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    if (error) return error;
    char byte;
    while (!error) stream.read_some(asio::buffer(&byte, 1), error);
    if (error == asio::error::eof) {
      // Answer the peer's close_notify so its shutdown completes.
      error_code ignored;
      stream.shutdown(ignored);
      return asio::error::eof;
    }
    return error;
  }

  // authority_ is built from folder_'s path and acceptor_ from serverIO_, so both must be declared
  // after what they use.
  test::TempDir folder_;
  test::TestCertificateAuthority authority_{folder_.path() / "tls"};
  asio::io_context serverIO_;
  // Port 0 lets the system pick a free port, which clientRead learns from local_endpoint.
  asio::ip::tcp::acceptor acceptor_{serverIO_, {asio::ip::make_address("127.0.0.1"), 0}};
};

TEST_F(TransportErrorTlsTest, CloseNotifyIsTheGracefulCloseAndACutIsALostConnection) {
  for (PeerEnd end : {PeerEnd::closeNotify, PeerEnd::cutWithoutCloseNotify}) {
    std::thread peer([&] {
      try {
        servePeer(end);
      } catch (const std::exception&) {
      }
    });
    error_code error = clientRead(/*trustAuthority=*/true);
    // The lambda refers to the loop variable, so the thread must be finished before the next
    // round.
    peer.join();
    NativeError native = transportError(error, established, tls);
    if (end == PeerEnd::closeNotify) {
      EXPECT_EQ(native.domain, kOSStatus) << error.message();
      EXPECT_EQ(native.code, -9805) << error.message();
    } else {
      EXPECT_EQ(native.domain, kPOSIX) << error.message();
      EXPECT_EQ(native.code, 57) << error.message();
    }
  }
}

TEST_F(TransportErrorTlsTest, AnUntrustedServerCertificateIsReportedAsUntrusted) {
  std::thread peer([&] {
    try {
      servePeer(PeerEnd::cutWithoutCloseNotify);
    } catch (const std::exception&) {
    }
  });
  // The handshake fails before any data moves, so how the peer was asked to end does not matter,
  // and the error belongs to the opening stage.
  error_code error = clientRead(/*trustAuthority=*/false);
  peer.join();
  NativeError native = transportError(error, opening, tls);
  EXPECT_EQ(native.domain, kURL) << error.message();
  EXPECT_EQ(native.code, -1202) << error.message();
}

}  // namespace
}  // namespace rz::platform
