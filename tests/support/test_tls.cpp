/*
 * Makes a small certificate chain with OpenSSL, a self-signed CA and a server certificate signed
 * by it, and keeps it as four PEM files. The public constructor builds both pairs in memory and
 * then writes them; `reuseOrCreate` looks at the disk first and falls back to that constructor
 * when a file is missing or the server certificate lacks an expected host name. Keys and
 * certificates sit in owning pointers, so when `check` throws, what was made so far is freed.
 * Trust is a separate step that hands a certificate's path to the platform layer.
 */
#include "support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

namespace rz::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char *what) {
  if (!ok)
    throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context gives OpenSSL both certificates to draw on: "hash" is computed from the public key
// of `cert`, and "keyid" is copied from the key identifier of `issuer`. Both must be in place
// before the call.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  // The certificate takes a copy, appended at the end (-1), so the original still has to be freed
  // here.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, valid from a day ago for a year, signed by
// `issuerKey` (self-signed when `issuer` is null).
Cert newCertificate(EVP_PKEY *key, const char *commonName, long serial,
                    X509 *issuer, EVP_PKEY *issuerKey) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  // Counted from now, not from the start date, so the whole span is 366 days.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_ASC,
      reinterpret_cast<const unsigned char *>("Rirerezudu Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
  // A self-signed certificate copies its issuer name from its own subject, so the name entries
  // above must already be filled in.
  X509 *signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" below is taken from this identifier.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints,
                 "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Once DNS names are listed here, host checks no longer look at the common name, so localhost
    // is repeated. `reuseOrCreate` looks for the third entry: without it, a kept folder would be
    // made again on each call.
    addExtension(cert.get(), signer, NID_subject_alt_name,
                 "IP:127.0.0.1,DNS:localhost,DNS:dictation.rirerezudu.com,"
                 "DNS:dictation-release-test.rirerezudu.com");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so it comes last. The call returns the signature's
  // size, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

struct FileClose {
  void operator()(FILE *file) const { std::fclose(file); }
};

std::unique_ptr<FILE, FileClose>
openForWriting(const std::filesystem::path &path) {
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
  check(file != nullptr, "fopen");
  return file;
}

// A private key is readable by its owner only, from its first byte on; a
// file left by an older run with a wider mode is narrowed first.
void writeKey(const std::filesystem::path &path, EVP_PKEY *key) {
  // The mode given here applies only to a file being created, hence the `fchmod` below for one
  // that exists. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  check(fd >= 0, "open");
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    check(false, "fchmod");
  }
  std::unique_ptr<FILE, FileClose> file(::fdopen(fd, "wb"));
  // Until `fdopen` succeeds the descriptor belongs to no stream and must be closed by hand;
  // afterwards `fclose` closes it.
  if (!file) ::close(fd);
  check(file != nullptr, "fdopen");
  // No cipher is given, so the key is written unencrypted.
  check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr,
                             nullptr) == 1,
        "PEM_write_PrivateKey");
}

void writeCertificate(const std::filesystem::path &path, X509 *cert) {
  auto file = openForWriting(path);
  check(PEM_write_X509(file.get(), cert) == 1, "PEM_write_X509");
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(
    const std::filesystem::path &folder)
    : caCertificate_(folder / "test-ca.pem"),
      caKey_(folder / "test-ca-key.pem"),
      serverCertificate_(folder / "server.pem"),
      serverKey_(folder / "server-key.pem") {
  std::filesystem::create_directories(folder);
  Key caKey = newKey();
  Cert caCert = newCertificate(caKey.get(), "Rirerezudu Test CA", 1, nullptr,
                               caKey.get());
  Key serverKey = newKey();
  // The CA certificate must be complete by now, since its subject and key identifier are copied.
  // Serial 2 keeps the two certificates of this issuer distinct.
  Cert serverCert = newCertificate(serverKey.get(), "localhost", 2,
                                   caCert.get(), caKey.get());
  writeKey(caKey_, caKey.get());
  writeCertificate(caCertificate_, caCert.get());
  writeKey(serverKey_, serverKey.get());
  writeCertificate(serverCertificate_, serverCert.get());
}

// Only works out the four paths; it neither reads nor writes the disk.
TestCertificateAuthority::TestCertificateAuthority(
    const std::filesystem::path &folder, Reuse)
    : caCertificate_(folder / "test-ca.pem"),
      caKey_(folder / "test-ca-key.pem"),
      serverCertificate_(folder / "server.pem"),
      serverKey_(folder / "server-key.pem") {}

TestCertificateAuthority
TestCertificateAuthority::reuseOrCreate(const std::filesystem::path &folder) {
  TestCertificateAuthority existing(folder, Reuse{});
  for (const auto *file :
       {&existing.caCertificate_, &existing.caKey_,
        &existing.serverCertificate_, &existing.serverKey_}) {
    if (!std::filesystem::is_regular_file(*file))
      return TestCertificateAuthority(folder);
  }
  // A folder made before the server certificate named the product's
  // dictation hosts is made again: a routed helper verifies those names.
  {
    std::unique_ptr<FILE, FileClose> file(
        std::fopen(existing.serverCertificate_.c_str(), "rb"));
    X509 *server =
        file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr;
    // Only 1 is a match; 0 is a mismatch and negative values are errors. A file that cannot be
    // opened or parsed leaves `server` null and counts as not naming the hosts, so the authority
    // is made again.
    const bool namesTheHosts =
        server != nullptr &&
        X509_check_host(server, "dictation.rirerezudu.com", 0, 0, nullptr) == 1;
    X509_free(server);
    if (!namesTheHosts) return TestCertificateAuthority(folder);
  }
  for (const auto *key : {&existing.caKey_, &existing.serverKey_}) {
    check(::chmod(key->c_str(), 0600) == 0, "chmod");
  }
  return existing;
}

void TestCertificateAuthority::trustForProcess() const {
  platform::installTrustedCertificates(caCertificate_);
}

// Installing returns what was trusted before, which is kept for the destructor. Nested scopes
// therefore have to end in reverse order.
ScopedCertificateFile::ScopedCertificateFile(
    const std::filesystem::path &file)
    : previous_(platform::installTrustedCertificates(file)) {}

ScopedCertificateFile::~ScopedCertificateFile() {
  platform::installTrustedCertificates(std::move(previous_));
}

} // namespace rz::test
