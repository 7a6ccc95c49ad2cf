#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <openssl/evp.h>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/random.h"
#include "net/http.h"

namespace panel::net {

namespace {

std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// State of one download while the body arrives. The ".part" file is opened
// with the first byte of a 200 answer (or after an empty one), so any other
// answer leaves no file behind.
struct transfer {
  std::string part;
  Fd fd;
  uint64_t max_bytes = 0;
  uint64_t bytes = 0;
  uint64_t total = 0;        // announced length, 0 when none
  EVP_MD_CTX* md = nullptr;  // null when no check was chosen

  ~transfer() {
    if (md) EVP_MD_CTX_free(md);
  }

  Status open() {
    // O_NOFOLLOW: never write through a link someone placed at the name.
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return Fail(ErrorKind::Internal, sysError("open", part, errno));
    return {};
  }

  // Whatever went wrong, a partial file is of no use to anyone.
  void discard() {
    if (fd) {
      fd.reset();
      ::unlink(part.c_str());
    }
  }
};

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

  Request q;
  q.url = url;
  q.timeout_ms = opt.timeout_ms;
  // One byte past the cap reaches the sink, which refuses it.
  q.max_bytes = opt.max_bytes < static_cast<uint64_t>(SIZE_MAX) ? static_cast<size_t>(opt.max_bytes) + 1 : SIZE_MAX;
  q.redirects = unchecked ? Redirects::kHttpsOnly : Redirects::kKeepHttps;
  q.on_length = [&t](uint64_t announced) { t.total = announced; };
  q.sink = [&](std::string_view piece) -> Status {
    if (!t.fd) {
      if (auto st = t.open(); !st) return st;
    }
    if (piece.size() > t.max_bytes - t.bytes) return Failf("Download ist größer als {} MB", opt.max_bytes / 1000000);
    if (int err = WriteAll(t.fd.fd, piece); err != 0) return Fail(ErrorKind::Internal, sysError("write", t.part, err));
    if (t.md) EVP_DigestUpdate(t.md, piece.data(), piece.size());
    t.bytes += piece.size();
    if (opt.progress) opt.progress(t.bytes, t.total);
    return {};
  };
  auto rep = Fetch(q);
  if (!rep) {
    t.discard();
    return std::unexpected(rep.error());
  }
  if (rep->status != 200) return Failf("Download fehlgeschlagen ({})", rep->status);
  if (!t.fd) {  // an answer without a body
    if (auto st = t.open(); !st) return st;
  }
  if (::close(t.fd.release()) != 0) {
    int err = errno;
    ::unlink(t.part.c_str());
    return Fail(ErrorKind::Internal, sysError("close", t.part, err));
  }

  if (want) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(t.md, digest, &n);
    std::string got = HexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
    if (got != *want) {
      ::unlink(t.part.c_str());
      return Fail("Prüfsumme des Downloads stimmt nicht");
    }
  }
  char mb[64];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(t.bytes) / 1000000.0);
  log(std::string(mb) + " MB geladen" + (want ? ", Prüfsumme ok" : ""));
  if (std::rename(t.part.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(t.part.c_str());
    return Fail(ErrorKind::Internal, sysError("rename", t.part, err));
  }
  return {};
}

}  // namespace panel::net
