#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/evp.h>

#include "core/fsutil.h"
#include "core/random.h"
#include "net/http.h"

namespace panel::net {

namespace {

std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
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
  uint64_t total = 0;        // announced length, 0 when none
  EVP_MD_CTX* md = nullptr;  // null when no check was chosen
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;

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
    curl_off_t announced = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) t->total = static_cast<uint64_t>(announced);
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
  if (t->progress && *t->progress) (*t->progress)(t->bytes, t->total);
  return len;
}

}  // namespace

Status Download(const std::string& url, const std::string& target, const DownloadOptions& opt) {
  auto log = [&](const std::string& line) {
    if (opt.log) opt.log(line + "\n");
  };
  log("Lade " + url + " \u2026");
  const bool unchecked = opt.sha256.empty() && opt.sha1.empty();
  if (unchecked) {
    std::string scheme, host;
    if (SchemeAndHost(url, &scheme, &host) && scheme == "http" && !LoopbackHost(host))
      return Fail("Download ohne Prüfsumme nur über HTTPS");
  }

  transfer t;
  t.part = target + ".part";
  t.max_bytes = opt.max_bytes;
  t.progress = &opt.progress;
  const std::string* want = nullptr;
  if (!opt.sha256.empty()) {
    want = &opt.sha256;
    t.md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(t.md, EVP_sha256(), nullptr);
  } else if (!opt.sha1.empty()) {
    want = &opt.sha1;
    t.md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(t.md, EVP_sha1(), nullptr);
  }

  char errbuf[CURL_ERROR_SIZE];
  auto easy = NewGet(url, opt.timeout_ms, errbuf, nullptr, unchecked ? Redirects::kHttpsOnly : Redirects::kKeepHttps);
  t.easy = easy.get();
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(t.easy);

  // Whatever went wrong, a partial file is of no use to anyone.
  auto discard = [&t] {
    if (t.fd >= 0) {
      close(t.fd);
      t.fd = -1;
      unlink(t.part.c_str());
    }
  };
  if (t.bad_status) return Failf("Download fehlgeschlagen ({})", t.bad_status);
  if (t.open_errno) return Fail(ErrorKind::Internal, sysError("open", t.part, t.open_errno));
  if (t.too_big) {
    discard();
    return Failf("Download ist größer als {} MB", opt.max_bytes / 1000000);
  }
  if (t.write_errno) {
    discard();
    return Fail(ErrorKind::Internal, sysError("write", t.part, t.write_errno));
  }
  if (rc != CURLE_OK) {
    discard();
    return Fail(ErrorKind::Unavailable, TransportError(url, rc, errbuf));
  }
  if (t.fd < 0) {  // an answer without a body
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return Failf("Download fehlgeschlagen ({})", status);
    if (!t.open()) return Fail(ErrorKind::Internal, sysError("open", t.part, t.open_errno));
  }
  int fd = t.fd;
  t.fd = -1;
  if (close(fd) != 0) {
    int err = errno;
    unlink(t.part.c_str());
    return Fail(ErrorKind::Internal, sysError("close", t.part, err));
  }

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
  log(std::string(mb) + " MB geladen" + (want ? ", Prüfsumme ok" : ""));
  if (std::rename(t.part.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(t.part.c_str());
    return Fail(ErrorKind::Internal, sysError("rename", t.part, err));
  }
  return {};
}

}  // namespace panel::net
