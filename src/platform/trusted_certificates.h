#pragma once
// The roots the helper's TLS connections trust (tls_socket.h). With none
// installed, which is how the helper ships, a connection trusts OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR. A test process
// installs its own certificate authority here rather than in its
// environment: a connection may still be opening on the network thread when
// the test that started it ends, and the environment may not change while any
// thread reads it.
//
// Defined with the connection that reads it (tls_socket.cpp).
//
// Thread safety: any thread. A connection takes what is installed when it is
// made.

#include <filesystem>
#include <optional>

namespace rz::platform {

// Installs `file` (PEM certificates) as the only roots later connections
// trust (none: OpenSSL's default paths again) and returns what was installed
// before. A file that cannot be read trusts nothing.
std::optional<std::filesystem::path> installTrustedCertificates(std::optional<std::filesystem::path> file);
std::optional<std::filesystem::path> installedTrustedCertificates();

}  // namespace rz::platform
