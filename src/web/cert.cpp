#include "web/cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/random.h"

namespace panel::web {

namespace {

template <class T, void (*F)(T*)>
struct deleter {
  void operator()(T* p) const { F(p); }
};
using sslCtxPtr = std::unique_ptr<SSL_CTX, deleter<SSL_CTX, SSL_CTX_free>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using bioPtr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using bnPtr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using namesPtr = std::unique_ptr<GENERAL_NAMES, deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unbekannter Fehler";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The pair loads when a TLS server could use it: a certificate chain, a private
// key of any supported type, and the two belonging together.
Status loadPair(const std::string& cert, const std::string& key) {
  sslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Failf("TLS: {}", sslError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Failf("Zertifikat {} / {}: {}", cert, key, sslError());
  }
  return Ok();
}

std::string bioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Every address of every interface that is not a loopback address, in the
// order the kernel lists them.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      out.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
      out.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  freeifaddrs(list);
  return out;
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool addName(GENERAL_NAMES* names, int type, const std::string& bytes) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (gn == nullptr || s == nullptr ||
      ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(s);
    return false;
  }
  GENERAL_NAME_set0_value(gn, type, s);
  return sk_GENERAL_NAME_push(names, gn) > 0;
}

Status createPair(const std::string& cert_path, const std::string& key_path) {
  char host_buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(host_buf, sizeof host_buf - 1) != 0) {
    return Failf("Hostname: {}", ErrnoText(errno));
  }
  std::string host = host_buf;

  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Failf("Schlüssel erzeugen: {}", sslError());

  auto rnd = RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  uint64_t serial = 0;
  for (unsigned char c : *rnd) serial = (serial << 8) | c;
  serial &= (uint64_t{1} << 62) - 1;  // at least 0, below 2^62

  x509Ptr cert(X509_new());
  bnPtr bn(BN_new());
  if (!cert || !bn || BN_set_word(bn.get(), serial) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Failf("Zertifikat erzeugen: {}", sslError());
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add_entry = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!add_entry("O", DisplayName) || !add_entry("CN", host) ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Failf("Zertifikat erzeugen: {}", sslError());
  }

  // Valid from one hour ago until the same moment ten calendar years ahead.
  time_t now = time(nullptr);
  tm until{};
  gmtime_r(&now, &until);
  until.tm_year += 10;
  time_t not_after = timegm(&until);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Failf("Zertifikat erzeugen: {}", sslError());
  }

  if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
    return Failf("Zertifikat erzeugen: {}", sslError());
  }
  namesPtr names(sk_GENERAL_NAME_new_null());
  bool ok = names && addName(names.get(), GEN_DNS, host) && addName(names.get(), GEN_DNS, "localhost") &&
            addName(names.get(), GEN_IPADD, std::string("\x7f\x00\x00\x01", 4));
  for (const std::string& ip : interfaceAddresses()) ok = ok && addName(names.get(), GEN_IPADD, ip);
  if (!ok || X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0) != 1) {
    return Failf("Zertifikat erzeugen: {}", sslError());
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Failf("Zertifikat signieren: {}", sslError());
  }

  bioPtr cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is the SEC 1 "EC PRIVATE KEY" block.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Failf("Zertifikat schreiben: {}", sslError());
  }
  if (auto s = WriteFileAtomic(cert_path, bioText(cert_bio.get()), 0644); !s) return s;
  return WriteFileAtomic(key_path, bioText(key_bio.get()), 0600);
}

}  // namespace

Status LoadOrCreateCert(const std::string& tls_dir) {
  std::string cert = go::JoinPath({tls_dir, "cert.pem"});
  std::string key = go::JoinPath({tls_dir, "key.pem"});
  if (loadPair(cert, key)) return Ok();
  ERR_clear_error();
  Logf("Erzeuge selbstsigniertes Zertifikat in {}", tls_dir);
  if (auto s = MkdirAll(tls_dir, 0700); !s) return s;
  if (auto s = createPair(cert, key); !s) return s;
  return loadPair(cert, key);
}

}  // namespace panel::web
