#pragma once
// A loopback TLS server's context, serving the authority's server
// certificate, for tests that run the server's side of a TLS stream
// themselves.

#include <boost/asio/ssl/context.hpp>

#include "support/test_tls.h"

namespace rz::test {

inline boost::asio::ssl::context serverTLSContext(const TestCertificateAuthority& authority) {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  context.use_certificate_chain_file(authority.serverCertificateFile().string());
  context.use_private_key_file(authority.serverKeyFile().string(), boost::asio::ssl::context::pem);
  return context;
}

}  // namespace rz::test
