#pragma once
// A certificate authority made at run time for loopback TLS servers.
//
// `TestCertificateAuthority` writes a CA key and certificate and a server key
// and certificate (valid for 127.0.0.1 and localhost, signed by the CA) into
// a folder, as PEM files. `trustForProcess()` installs the CA certificate as
// the roots the helper's TLS connections trust
// (platform::installTrustedCertificates), so production code trusts the test
// servers and nothing else changes; child processes a test starts get it as
// SSL_CERT_FILE (support/child_process.h). The environment is never changed:
// a connection may be opening on another thread at any time.
//
// Generating one takes a few milliseconds (EC keys), so each test makes its
// own in its temporary folder.
//
// Thread safety: build it on the test's thread before starting servers;
// afterwards it is read-only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/trusted_certificates.h"

namespace rz::test {

class TestCertificateAuthority {
public:
  // Generates the keys and certificates into `folder` (created if missing).
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestCertificateAuthority(const std::filesystem::path &folder);

  // The authority already in `folder` when all four files are there (a
  // long-lived service keeps the one its clients were told to trust);
  // otherwise a new one, as the constructor makes it.
  static TestCertificateAuthority reuseOrCreate(const std::filesystem::path &folder);

  const std::filesystem::path &caCertificateFile() const {
    return caCertificate_;
  }
  const std::filesystem::path &serverCertificateFile() const {
    return serverCertificate_;
  }
  const std::filesystem::path &serverKeyFile() const { return serverKey_; }

  // Trusts the CA certificate alone for the rest of the process.
  void trustForProcess() const;

private:
  struct Reuse {};
  TestCertificateAuthority(const std::filesystem::path &folder, Reuse);

  std::filesystem::path caCertificate_;
  std::filesystem::path caKey_;
  std::filesystem::path serverCertificate_;
  std::filesystem::path serverKey_;
};

// Trusts `file` alone while it lives, then puts back what was trusted before.
class ScopedCertificateFile {
public:
  explicit ScopedCertificateFile(const std::filesystem::path &file);
  ~ScopedCertificateFile();
  ScopedCertificateFile(const ScopedCertificateFile &) = delete;
  ScopedCertificateFile &operator=(const ScopedCertificateFile &) = delete;

private:
  std::optional<std::filesystem::path> previous_;
};

} // namespace rz::test
