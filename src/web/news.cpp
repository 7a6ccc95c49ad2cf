#include "web/news.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/server.h"

namespace panel::web {
namespace {

struct newsList {
  std::vector<store::NewsItem> News;
  template <class V>
  void json(V& v) {
    v("news", News);
  }
};

struct backgroundRef {
  std::string ID;
  template <class V>
  void json(V& v) {
    v("id", ID);
  }
};

struct backgroundList {
  std::vector<backgroundRef> Backgrounds;
  template <class V>
  void json(V& v) {
    v("backgrounds", Backgrounds);
  }
};

struct readRequest {
  std::string ID;
  bool All = false;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("all", All);
  }
};

std::string newsPath() { return "/api/v1/news?product=" + ProductKind(); }
std::string backgroundsPath() { return "/api/v1/backgrounds?product=" + ProductKind(); }

// The names of the folder's entries ("." and ".." left out); empty when it
// cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// Removes an entry of the cache, whatever it is; a folder with its content,
// a link as the link.
void removeEntry(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  for (const auto& n : listDir(path)) removeEntry(path + "/" + n);
  ::rmdir(path.c_str());
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A cached picture, mapped rather than copied: every request for it shares
// the same page-cache pages, so many clients at once cost no memory of
// their own. Only a regular file (never through a link, never a FIFO that
// would block) of 1 to limit bytes is mapped. The cache's files are only
// ever replaced by rename or removed, never changed in place, so a mapping
// stays valid while a reply is sent.
struct mappedPicture {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

std::optional<mappedPicture> mapPicture(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  void* p = MAP_FAILED;
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<size_t>(st.st_size) <= limit)
    p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.fd, 0);
  fd.reset();
  if (p == MAP_FAILED) return std::nullopt;
  const size_t n = static_cast<size_t>(st.st_size);
  std::shared_ptr<const void> owner(p, [n](const void* q) { ::munmap(const_cast<void*>(q), n); });
  return mappedPicture{std::move(owner), std::string_view(static_cast<const char*>(p), n)};
}

// Downloads one picture into dir when the vendor delivers an accepted one;
// anything else is skipped and tried again in the next round. The bytes go
// straight to "<id>.part" beside the picture (so a download never sits in
// memory) and are renamed to the id only once they passed every check.
void fetchPicture(const std::string& dir, const std::string& id, long timeout_ms) {
  const std::string path = dir + "/" + id, part = path + ".part";
  removeEntry(part);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  std::string head;  // the leading bytes that tell the type
  size_t size = 0;
  bool written = ::fchmod(fd, 0640) == 0;
  VendorRequest r;
  r.path = "/media/bg/" + id;
  r.timeout_ms = timeout_ms;
  r.max_bytes = kBackgroundReadBytes;
  r.sink = [&](std::string_view b) -> Status {
    if (head.size() < 16) head.append(b.substr(0, 16 - head.size()));
    size += b.size();
    written = written && WriteAll(fd, b) == 0;
    if (!written) return Fail(ErrorKind::Internal, "Bild nicht gespeichert");
    return {};
  };
  auto rep = VendorFetch(r);
  bool ok = rep && rep->status == 200 && !rep->cut && written && size <= kBackgroundMaxBytes &&
            !PictureType(head).empty() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) ::unlink(part.c_str());
}

void plainNotFound(Response& w) {
  w.status = 404;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

// Picks one of n uniformly.
size_t pick(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

void getNews(Server& s, Request& r, Response& w) {
  NewsReply out;
  const std::string user = CurrentUser(r);
  s.Store().View([&](const store::Data& d) { out = NewsFor(d, user); });
  WriteJSON(w, 200, out);
}

void markRead(Server& s, Request& r, Response& w) {
  readRequest in;
  if (auto st = ReadJSON(r, in); !st) return WriteError(w, 400, st.error().text);
  const std::string user = CurrentUser(r);
  NewsReply out;
  auto st = s.Store().Update([&](store::Data& d) -> Status {
    for (const auto& it : d.News) {
      if (in.All || it.ID == in.ID) d.NewsRead[user + "|" + it.ID] = it.State();
    }
    out = NewsFor(d, user);
    return {};
  });
  if (!st) return WriteError(w, 500, st.error().text);
  WriteJSON(w, 200, out);
}

void loginBackground(Request& r, Response& w) {
  const std::string dir = BrandingDir();
  std::vector<std::string> names = listDir(dir);
  std::erase_if(names, [](const std::string& n) { return !ValidBackgroundID(n); });
  if (names.empty()) return plainNotFound(w);
  std::string id = names[pick(names.size())];
  if (std::string want = r.QueryValue("id"); ValidBackgroundID(want)) id = want;
  // Only a picture leaves this route: whatever else might sit under such a
  // name is not served.
  auto pic = mapPicture(dir + "/" + id, kBackgroundMaxBytes);
  if (!pic) return plainNotFound(w);
  std::string type = PictureType(pic->bytes);
  if (type.empty()) return plainNotFound(w);
  w.status = 200;
  w.Set("Content-Type", type);
  w.Set("Cache-Control", "no-cache");
  w.static_body = pic->bytes;
  w.body_owner = std::move(pic->owner);
}

}  // namespace

std::string BrandingDir() { return go::JoinPath({paths::Data(), "branding"}); }

bool ValidBackgroundID(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status FetchNews(store::Store& st, const NewsFetch& f) {
  // The vendor is asked with no store lock held; only its complete, decoded
  // answer reaches the store.
  newsList l;
  if (auto got = VendorGet(newsPath(), l, f.timeout_ms); !got) return got;
  return st.Update([&](store::Data& d) -> Status {
    d.News = std::move(l.News);
    std::set<std::string> ids;
    for (const auto& it : d.News) ids.insert(it.ID);
    std::erase_if(d.NewsRead, [&](const auto& kv) {
      size_t bar = kv.first.find('|');
      return bar != std::string::npos && !ids.contains(kv.first.substr(bar + 1));
    });
    return {};
  });
}

Status FetchBackgrounds(const std::string& dir, const NewsFetch& f) {
  backgroundList l;
  if (auto got = VendorGet(backgroundsPath(), l, f.timeout_ms); !got) return got;
  if (auto made = MkdirAll(dir, 0750); !made) return made;
  std::set<std::string> wanted;
  for (const auto& b : l.Backgrounds) {
    if (!ValidBackgroundID(b.ID) || wanted.contains(b.ID)) continue;
    if (wanted.size() == kBackgroundMaxCount) break;
    wanted.insert(b.ID);
    const std::string path = dir + "/" + b.ID;
    if (isRegularFile(path)) continue;  // a cached picture is never fetched again
    removeEntry(path);
    fetchPicture(dir, b.ID, f.picture_timeout_ms);
  }
  for (const auto& name : listDir(dir)) {
    if (!wanted.contains(name)) removeEntry(dir + "/" + name);
  }
  return {};
}

void NewsRound(Server& s, const NewsFetch& f) {
  if (!VendorConfigured()) return;
  // Failures are not logged: the next round tries again, and what is stored
  // stays as it was.
  (void)FetchNews(s.Store(), f);
  (void)FetchBackgrounds(BrandingDir(), f);
}

Loop NewsLoop(const NewsFetch& f) {
  return {"news", kNewsFirst, kNewsEvery, [f](Server& s) { NewsRound(s, f); }};
}

NewsReply NewsFor(const store::Data& d, const std::string& user) {
  NewsReply out;
  out.Site = VendorURL();
  for (const auto& it : d.News) {
    auto mark = d.NewsRead.find(user + "|" + it.ID);
    bool read = mark != d.NewsRead.end() && mark->second == it.State();
    NewsView v{it.ID, it.Created, it.Updated, it.Kind,       it.Prio, it.Title,
               it.Text, it.Resolved, it.ResolvedAt, read, it.ImageID};
    if (!read) {
      ++out.Unread;
      if (it.Prio == "high") out.Popup.push_back(v);
    }
    out.Items.push_back(std::move(v));
  }
  return out;
}

void AddNewsRoutes(Server& s, Router& r) {
  // The news routes read the store only; the picture route reads one file of
  // the cache. None of them waits for the vendor server.
  r.Handle("GET /api/news", s.Auth([&s](Request& q, Response& w) { getNews(s, q, w); }), Exec::Inline);
  r.Handle("POST /api/news/read", s.Auth([&s](Request& q, Response& w) { markRead(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/branding/login-bg", loginBackground, Exec::Inline);
}

}  // namespace panel::web
