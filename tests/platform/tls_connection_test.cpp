// The helper's TLS connection against a loopback TLS peer: whom it accepts
// (a certificate that chains to a trusted root and names the host it was
// asked for), and that what goes through its face for Beast arrives whole:
// a write given in pieces, a read into the first buffer that has room.
#include "platform/tls_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_routes.h"
#include "platform/transport_error_boost.h"
#include "platform/trusted_certificates.h"
#include "support/temp_home.h"
#include "support/test_tls.h"
#include "support/tls_server_context.h"

namespace rz::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class TLSConnectionTest : public ::testing::Test {
 protected:
  // Accepts one client and runs the server's handshake; after a good one,
  // sends back the first `echoBytes` bytes it reads.
  void servePeer(std::size_t echoBytes) {
    try {
      asio::ssl::context context = test::serverTLSContext(authority_);
      asio::ssl::stream<asio::ip::tcp::socket> stream(serverIO_, context);
      acceptor_.accept(stream.next_layer());
      stream.handshake(asio::ssl::stream_base::server);
      std::string bytes(echoBytes, '\0');
      asio::read(stream, asio::buffer(bytes));
      asio::write(stream, asio::buffer(bytes));
    } catch (const std::exception&) {
      // The client refused the peer; its side is what the test checks.
    }
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // Runs the client's context until `done` holds.
  template <typename Done>
  void runUntil(asio::io_context& io, Done done) {
    io.restart();
    while (!done() && io.run_one()) {
    }
  }

  // Opens `connection` to `port` and runs the client until it has opened
  // or failed; none only if the context ran dry first.
  std::optional<error_code> open(asio::io_context& io, TLSConnection& connection, const std::string& port) {
    std::optional<error_code> opened;
    connection.open(port, [] { return false; }, [&](error_code ec) { opened = ec; });
    runUntil(io, [&] { return opened.has_value(); });
    return opened;
  }

  // Writes one byte, which lets the peer's read end.
  void writeOne(asio::io_context& io, TLSConnection& connection) {
    std::optional<error_code> wrote;
    connection.async_write_some(asio::buffer("x", 1), [&](error_code ec, std::size_t) { wrote = ec; });
    runUntil(io, [&] { return wrote.has_value(); });
  }

  test::TempDir folder_;
  test::TestCertificateAuthority authority_{folder_.path() / "tls"};
  asio::io_context serverIO_;
  // Every address, so that a name of this machine's other than the
  // certificate's reaches it too.
  asio::ip::tcp::acceptor acceptor_{serverIO_, {asio::ip::address_v4::any(), 0}};
};

TEST_F(TLSConnectionTest, OpensOnlyToAPeerWhoseTrustedCertificateNamesTheHost) {
  struct Case {
    const char* name;
    std::string host;
    bool trusted;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a DNS name on the certificate", "localhost", true, true},
      {"an address on the certificate", "127.0.0.1", true, true},
      {"a certificate no trusted root vouches for", "localhost", false, false},
      {"a name the certificate does not carry", asio::ip::host_name(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host == "localhost" && !c.opens && c.trusted) continue;
    asio::io_context resolving;
    asio::ip::tcp::resolver resolver(resolving);
    error_code unresolved;
    resolver.resolve(c.host, port(), unresolved);
    if (unresolved) {
      ADD_FAILURE() << "\"" << c.host << "\" does not resolve here: " << unresolved.message();
      continue;
    }
    test::ScopedCertificateFile trust(c.trusted ? authority_.caCertificateFile()
                                                : folder_.path() / "no-roots.pem");
    std::jthread peer([&] { servePeer(1); });

    asio::io_context io;
    TLSConnection connection(io, c.host);
    const std::optional<error_code> opened = open(io, connection, port());
    ASSERT_TRUE(opened);
    if (c.opens) {
      EXPECT_FALSE(*opened) << opened->message();
      // Lets the peer's read end.
      writeOne(io, connection);
    } else {
      ASSERT_TRUE(*opened);
      const NativeError native = transportError(*opened, TransportStage::opening, TransportSecurity::tls);
      EXPECT_EQ(native.domain, "NSURLErrorDomain") << opened->message();
      EXPECT_EQ(native.code, -1202) << opened->message();
    }
    connection.closeSocket();
    peer.join();
  }
}

// Installed roots stand in for OpenSSL's default paths and are the only ones
// trusted; with none installed (the shipped helper) SSL_CERT_FILE is honoured.
TEST_F(TLSConnectionTest, InstalledRootsStandInForTheEnvironmentsCertificateFile) {
  // Each row in a process of its own, started afresh: the environment changes
  // there before any thread is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool environmentTrusts;                  // SSL_CERT_FILE: the test CA, else a file with no roots
    std::optional<bool> installedTrusts;     // none: nothing installed
    bool opens;
  };
  const std::vector<Case> cases = {
      {"none installed, the variable's CA", true, std::nullopt, true},
      {"none installed, no roots in the variable's file", false, std::nullopt, false},
      {"the installed CA over a variable with no roots", false, true, true},
      {"no roots installed over the variable's CA", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trusted = [&](bool trusts) {
      return trusts ? authority_.caCertificateFile() : folder_.path() / "no-roots.pem";
    };
    EXPECT_EXIT(
        {
          ::setenv("SSL_CERT_FILE", trusted(c.environmentTrusts).c_str(), 1);
          installTrustedCertificates(c.installedTrusts ? std::optional(trusted(*c.installedTrusts)) : std::nullopt);
          std::jthread peer([&] { servePeer(0); });
          asio::io_context io;
          TLSConnection connection(io, "localhost");
          const std::optional<error_code> opened = open(io, connection, port());
          connection.closeSocket();
          peer.join();
          std::exit(!opened ? 2 : *opened ? 1 : 0);
        },
        testing::ExitedWithCode(c.opens ? 0 : 1), "");
  }
}

// Connections made one after another trust what the installed file holds
// when each is made: a file rewritten in place with another root (as a
// system's bundle is updated) is read again, and the root it no longer
// holds is no longer trusted.
TEST_F(TLSConnectionTest, EachConnectionTrustsWhatTheRootFileHoldsWhenItIsMade) {
  const auto roots = folder_.path() / "roots.pem";
  const test::TestCertificateAuthority stranger{folder_.path() / "stranger"};
  test::ScopedCertificateFile trust(roots);
  struct Step {
    const char* name;
    const std::filesystem::path* holds;  // the root copied into the file
    bool opens;
  };
  const std::vector<Step> steps = {
      {"the peer's root", &authority_.caCertificateFile(), true},
      {"the same file again", &authority_.caCertificateFile(), true},
      {"rewritten with another root", &stranger.caCertificateFile(), false},
      {"rewritten with the peer's root again", &authority_.caCertificateFile(), true},
  };
  const std::filesystem::path* inFile = nullptr;
  std::optional<std::filesystem::file_time_type> written;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.holds != inFile) {
      inFile = step.holds;
      std::filesystem::copy_file(*step.holds, roots, std::filesystem::copy_options::overwrite_existing);
      // An update comes a while after the last: the file's time moves on
      // even where the clock's tick is coarser than these steps.
      if (written) std::filesystem::last_write_time(roots, *written + std::chrono::seconds(1));
      written = std::filesystem::last_write_time(roots);
    }
    std::jthread peer([&] { servePeer(1); });
    asio::io_context io;
    TLSConnection connection(io, "localhost");
    const std::optional<error_code> opened = open(io, connection, port());
    ASSERT_TRUE(opened);
    EXPECT_EQ(!*opened, step.opens) << opened->message();
    if (!*opened) {
      writeOne(io, connection);
    }
    connection.closeSocket();
    peer.join();
  }
}

// An address is connected to as it is written and a name as it resolves;
// either way a port nobody listens on is refused, and a port that is no
// number is a service the resolver looks up.
TEST_F(TLSConnectionTest, ConnectsToAnAddressAsWrittenAndToANameAsResolved) {
  test::ScopedCertificateFile trust(authority_.caCertificateFile());
  asio::ip::tcp::acceptor closed{serverIO_, {asio::ip::address_v4::loopback(), 0}};
  const std::string closedPort = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    std::optional<error_code> fails;  // none: opens
  };
  const std::vector<Case> cases = {
      {"an address", "127.0.0.1", port(), std::nullopt},
      {"a name", "localhost", port(), std::nullopt},
      {"an address nobody listens at", "127.0.0.1", closedPort, asio::error::connection_refused},
      {"a name nobody listens at", "localhost", closedPort, asio::error::connection_refused},
      {"an address with a service no one knows", "127.0.0.1", "no-such-service",
       asio::error::service_not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::jthread> peer;
    if (!c.fails) peer.emplace([&] { servePeer(1); });
    asio::io_context io;
    TLSConnection connection(io, c.host);
    const std::optional<error_code> opened = open(io, connection, c.port);
    ASSERT_TRUE(opened);
    if (c.fails) {
      EXPECT_EQ(*opened, *c.fails) << opened->message();
      continue;
    }
    EXPECT_FALSE(*opened) << opened->message();
    writeOne(io, connection);
    connection.closeSocket();
  }
}

// A routed host is connected to at its route's address and still verified
// by its own name: a route changes where the socket goes, never whom it
// trusts.
TEST_F(TLSConnectionTest, ARoutedHostIsReachedAtItsRouteAndVerifiedByItsOwnName) {
  test::ScopedCertificateFile trust(authority_.caCertificateFile());
  struct Case {
    const char* name;
    std::string host;
    std::string routes;
    std::optional<int64_t> failure;  // the URL error code; none: opens
  };
  const std::string to = "=127.0.0.1:" + port();
  const std::vector<Case> cases = {
      {"a service host the certificate names", "dictation.rirerezudu.com", "dictation.rirerezudu.com:443" + to,
       std::nullopt},
      {"the route's name in another case", "Dictation.Rirerezudu.com", "dictation.rirerezudu.com:443" + to,
       std::nullopt},
      {"among several routes, malformed ones skipped", "dictation.rirerezudu.com",
       "junk,other.example:443=[::1]:1,=1:2,dictation.rirerezudu.com:443" + to, std::nullopt},
      {"a host the certificate does not name", "evil.example", "evil.example:443" + to, -1202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(kHostRoutesEnvironmentVariable, c.routes.c_str(), 1);
    std::jthread peer([&] { servePeer(1); });
    asio::io_context io;
    TLSConnection connection(io, c.host);
    const std::optional<error_code> opened = open(io, connection, "443");
    ASSERT_TRUE(opened);
    if (c.failure) {
      ASSERT_TRUE(*opened);
      EXPECT_EQ(transportError(*opened, TransportStage::opening, TransportSecurity::tls).code, *c.failure);
    } else {
      EXPECT_FALSE(*opened) << opened->message();
      writeOne(io, connection);
    }
    connection.closeSocket();
    peer.join();
  }
  ::unsetenv(kHostRoutesEnvironmentVariable);
  // Without a route the name is resolved as usual; a port other than the
  // route's is not routed either.
  EXPECT_EQ(routeIn("a.example:443=127.0.0.1:9", "a.example", "444"), std::nullopt);
  EXPECT_EQ(routeFor("dictation.rirerezudu.com", "443"), std::nullopt);
  const auto v6 = routeIn("a.example:443=[::1]:9", "A.EXAMPLE", "443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "9");
}

TEST_F(TLSConnectionTest, AWriteInPiecesAndAReadIntoSeveralBuffersCarryEveryByte) {
  test::ScopedCertificateFile trust(authority_.caCertificateFile());
  const std::string header = "head:";
  const std::string payload(20000, 'p');  // more than one TLS record
  std::jthread peer([&] { servePeer(header.size() + payload.size()); });

  asio::io_context io;
  TLSConnection connection(io, "localhost");
  const std::optional<error_code> opened = open(io, connection, port());
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened) << opened->message();

  // A write may take fewer bytes than it was given: the rest follows.
  std::size_t sent = 0;
  std::optional<error_code> failed;
  while (sent < header.size() + payload.size() && !failed) {
    std::vector<asio::const_buffer> pieces;
    if (sent < header.size()) pieces.push_back(asio::buffer(header) + sent);
    pieces.push_back(asio::buffer(payload) + (sent > header.size() ? sent - header.size() : 0));
    std::optional<std::size_t> took;
    connection.async_write_some(pieces, [&](error_code ec, std::size_t n) {
      if (ec) failed = ec;
      took = n;
    });
    runUntil(io, [&] { return took.has_value(); });
    ASSERT_TRUE(took);
    sent += *took;
  }
  ASSERT_FALSE(failed) << failed->message();

  // Reads go into the first buffer with room; an empty one ahead of it is
  // passed over.
  std::string echoed;
  while (echoed.size() < header.size() + payload.size() && !failed) {
    char empty[1];
    char bytes[4096];
    std::vector<asio::mutable_buffer> buffers = {asio::buffer(empty, 0), asio::buffer(bytes)};
    std::optional<std::size_t> got;
    connection.async_read_some(buffers, [&](error_code ec, std::size_t n) {
      if (ec) failed = ec;
      got = n;
    });
    runUntil(io, [&] { return got.has_value(); });
    ASSERT_TRUE(got);
    ASSERT_TRUE(failed || *got > 0) << "a read that filled nothing";
    echoed.append(bytes, *got);
  }
  ASSERT_FALSE(failed) << failed->message();
  EXPECT_EQ(echoed, header + payload);
  connection.closeSocket();
  peer.join();
}

}  // namespace
}  // namespace rz::platform
