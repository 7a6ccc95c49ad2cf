#include "game/agent/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "core/paths.h"
#include "core/random.h"
#include "game/agent/curl_util.h"

namespace panel::game::agent {

namespace {

void logLine(panel::agent::Writer* log, const std::string& line) {
  if (log) log->Write(line + "\n");
}

std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// State of one download while libcurl delivers the body. The ".part" file
// is opened with the first byte of a 200 answer, so any other answer leaves
// no file behind.
struct transfer {
  CURL* easy = nullptr;
  std::string part;
  int fd = -1;
  long bad_status = 0;  // status other than 200 seen before the body
  int open_errno = 0;
  int write_errno = 0;
  bool too_big = false;
  uint64_t max_bytes = 0;
  uint64_t bytes = 0;
  EVP_MD_CTX* md = nullptr;  // null when no check was chosen

  ~transfer() {
    if (fd >= 0) close(fd);
    if (md) EVP_MD_CTX_free(md);
  }

  bool open() {
    // O_NOFOLLOW: never write through a link someone placed at the name.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) open_errno = errno;
    return fd >= 0;
  }
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transfer*>(ud);
  size_t len = size * n;
  if (t->fd < 0) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t->bad_status = status;
      return 0;
    }
    if (!t->open()) return 0;
  }
  if (len > t->max_bytes - t->bytes) {
    t->too_big = true;
    return 0;
  }
  for (size_t done = 0; done < len;) {
    ssize_t w = ::write(t->fd, p + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  if (t->md) EVP_DigestUpdate(t->md, p, len);
  t->bytes += len;
  return len;
}

// An address literal of this machine (127.0.0.0/8, ::1) or "localhost".
bool loopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

Status fetch(const std::string& url, const std::string& sha256, const std::string& sha1, const std::string& target,
             panel::agent::Writer* log) {
  return fetchLimited(url, sha256, sha1, target, log, kFetchMaxBytes);
}

Status fetchLimited(const std::string& url, const std::string& sha256, const std::string& sha1,
                    const std::string& target, panel::agent::Writer* log, uint64_t max_bytes) {
  if (paths::DryRun()) {
    logLine(log, "[test] lade " + url);
    return {};
  }
  logLine(log, "Lade " + url + " \u2026");
  // Without a checksum only the transport vouches for the file: it must come
  // over https (redirects included), or from this machine itself.
  const bool unchecked = sha256.empty() && sha1.empty();
  if (unchecked) {
    std::string scheme, host;
    if (curlutil::SchemeAndHost(url, &scheme, &host) && scheme == "http" && !loopbackHost(host))
      return Fail("Download ohne Prüfsumme nur über HTTPS");
  }

  transfer t;
  t.part = target + ".part";
  t.max_bytes = max_bytes;
  const std::string* want = nullptr;
  if (!sha256.empty()) {
    want = &sha256;
    t.md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(t.md, EVP_sha256(), nullptr);
  } else if (!sha1.empty()) {
    want = &sha1;
    t.md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(t.md, EVP_sha1(), nullptr);
  }

  char errbuf[CURL_ERROR_SIZE];
  auto easy = curlutil::NewGet(url, kFetchTimeoutMs, errbuf, nullptr, unchecked);
  t.easy = easy.get();
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(t.easy);

  if (t.bad_status) return Failf("Download fehlgeschlagen ({})", t.bad_status);
  if (t.open_errno) return Fail(sysError("open", t.part, t.open_errno));
  if (t.too_big) {
    // Cut off at the limit: the file is incomplete and of no use to anyone.
    close(t.fd);
    t.fd = -1;
    unlink(t.part.c_str());
    return Failf("Download ist größer als {} MB", max_bytes / 1000000);
  }
  if (t.write_errno) return Fail(sysError("write", t.part, t.write_errno));
  if (rc != CURLE_OK) return Fail(curlutil::TransportError(url, rc, errbuf));
  if (t.fd < 0) {  // an answer without a body
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return Failf("Download fehlgeschlagen ({})", status);
    if (!t.open()) return Fail(sysError("open", t.part, t.open_errno));
  }
  int fd = t.fd;
  t.fd = -1;
  if (close(fd) != 0) return Fail(sysError("close", t.part, errno));

  if (want) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(t.md, digest, &n);
    std::string got = HexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
    if (got != *want) {
      unlink(t.part.c_str());
      return Fail("Prüfsumme des Downloads stimmt nicht");
    }
  }
  char mb[64];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(t.bytes) / 1000000.0);
  logLine(log, std::string(mb) + " MB geladen" + (want ? ", Prüfsumme ok" : ""));
  if (std::rename(t.part.c_str(), target.c_str()) != 0) return Fail(sysError("rename", t.part, errno));
  return {};
}

}  // namespace panel::game::agent
