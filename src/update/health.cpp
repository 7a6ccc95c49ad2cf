#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/paths.h"
#include "net/http.h"
#include "update/install.h"

namespace panel::update {

namespace {

// Where the panel answers on this machine: its listen address, a missing or
// wildcard host replaced by the loopback address of that family.
std::string healthAddress(std::string addr) {
  if (addr.starts_with(":")) return "127.0.0.1" + addr;
  auto hp = go::SplitHostPort(addr);
  if (!hp) return addr;
  if (hp->host == "0.0.0.0") return go::JoinHostPort("127.0.0.1", hp->port);
  if (hp->host == "::") return go::JoinHostPort("::1", hp->port);
  return addr;
}

// A certificate file is a few hundred bytes.
constexpr size_t kMaxCertBytes = 64 << 10;

}  // namespace

Result<std::string> CertificatePin(const std::string& cert_file) {
  // The folder belongs to the panel's user: no link is followed, no pipe
  // waited on.
  int fd = ::open(cert_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", cert_file, ErrnoText(errno));
  struct stat st{};
  Result<std::string> pem = Failf("{} ist keine normale Datei", cert_file);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) pem = ReadFdLimit(fd, kMaxCertBytes);
  ::close(fd);
  if (!pem) return std::unexpected(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                               BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return Failf("{}: kein Zertifikat", cert_file);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (len <= 0) return Failf("{}: kein öffentlicher Schlüssel", cert_file);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "sha256//" + std::string(reinterpret_cast<const char*>(b64));
}

std::string PanelCertificateFile() { return go::JoinPath({paths::Etc(), "tls", "cert.pem"}); }

bool HealthOnce(std::chrono::milliseconds timeout) {
  // Only this panel counts: a listener that took the port (a plugin, during
  // a restart) cannot show the public key of the panel's own certificate.
  auto pin = CertificatePin(PanelCertificateFile());
  if (!pin) return false;
  net::Request r;
  r.pinned_key = *pin;
  r.url = "https://" + healthAddress(paths::Listen()) + "/api/health";
  r.timeout_ms = static_cast<long>(timeout.count());
  r.max_bytes = 64 << 10;  // the answer's body is not looked at
  // The panel's certificate is its own, self-signed one; net allows that
  // only for addresses of this machine and never follows a redirect.
  r.own_certificate = true;
  auto rep = net::Fetch(r);
  return rep && rep->status == 200;
}

}  // namespace panel::update
