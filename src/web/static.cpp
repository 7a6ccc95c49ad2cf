#include "web/static.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/goutil.h"
#include "core/random.h"

namespace panel::web {

namespace {

struct extension {
  std::string_view ext, type;
};
constexpr extension kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
};

struct byteRange {
  uint64_t start, length;
};

// Parses a "bytes=" Range header against a file of the given size. Returns
// nullopt for a header that is malformed or overlaps nothing (416); an empty
// list means "serve the whole file".
std::optional<std::vector<byteRange>> parseRange(std::string_view h, uint64_t size) {
  std::vector<byteRange> out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!h.starts_with(kPrefix)) return std::nullopt;
  bool any_overlap = false;
  for (const std::string& raw : go::Split(h.substr(kPrefix.size()), ",")) {
    std::string part(go::TrimSpace(raw));
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a(go::TrimSpace(part.substr(0, dash))), b(go::TrimSpace(part.substr(dash + 1)));
    auto num = [](const std::string& s) -> std::optional<uint64_t> {
      if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      return std::stoull(s);
    };
    byteRange r{};
    if (a.empty()) {  // suffix: the last b bytes
      auto n = num(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      r.length = std::min(*n, size);
      r.start = size - r.length;
    } else {
      auto s = num(a);
      if (!s) return std::nullopt;
      if (*s >= size) continue;  // does not overlap the file
      r.start = *s;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto e = num(b);
        if (!e || *e < *s) return std::nullopt;
        r.length = std::min(*e, size - 1) - r.start + 1;
      }
    }
    any_overlap = true;
    out.push_back(r);
  }
  if (!any_overlap) return std::nullopt;
  return out;
}

// A strong validator for embedded content: FNV-1a over the bytes.
std::string etagOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}\"", h);
}

// A file and, when the build made one, its gzip-compressed twin. Each form
// has its own validator: a cache must never answer one with the other.
struct entry {
  std::string_view data;
  std::string etag;
  std::string_view gz;
  std::string gz_etag;
};

constexpr std::string_view kGzSuffix = ".gz";

class fileTable {
 public:
  fileTable(const StaticFS& core, const StaticFS* product) {
    Add(core);
    if (product != nullptr) Add(*product);
  }
  const entry* Find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  // A tree's "<name>.gz" is the compressed twin of its "<name>", never a file
  // of its own; twins pair up within one tree, so a product file that shadows
  // a core file is never answered with the core file's twin.
  void Add(const StaticFS& tree) {
    for (const auto& [name, data] : tree) {
      if (name.ends_with(kGzSuffix) && tree.contains(name.substr(0, name.size() - kGzSuffix.size()))) continue;
      entry e{data, etagOf(data), {}, {}};
      if (auto gz = tree.find(name + std::string(kGzSuffix)); gz != tree.end()) {
        e.gz = gz->second;
        e.gz_etag = etagOf(gz->second);
      }
      entries_[name] = std::move(e);
    }
  }
  std::map<std::string, entry, std::less<>> entries_;
};

bool etagListMatches(std::string_view list, const std::string& etag) {
  for (const std::string& raw : go::Split(list, ",")) {
    std::string t(go::TrimSpace(raw));
    if (t == "*") return true;
    if (t.starts_with("W/")) t = t.substr(2);
    if (t == etag) return true;
  }
  return false;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  std::optional<bool> gzip, any;
  for (const std::string& raw : go::Split(header, ",")) {
    std::vector<std::string> parts = go::Split(raw, ";");
    std::string coding = go::ToLower(go::TrimSpace(parts[0]));
    bool ok = true;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string p = go::ToLower(go::TrimSpace(parts[i]));
      if (!p.starts_with("q=")) continue;
      // q=0, q=0.0, q=0.000 refuse the coding; any other weight accepts it
      std::string q = p.substr(2);
      ok = q.find_first_not_of("0.") != std::string::npos || q.empty();
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = ok;
    if (coding == "*") any = ok;
  }
  return gzip.value_or(any.value_or(false));
}

namespace {

void serveEntry(const Request& req, Response& res, const std::string& name, const entry& e) {
  std::string_view type = "application/octet-stream";
  for (const extension& x : kTypes) {
    if (name.ends_with(x.ext)) {
      type = x.type;
      break;
    }
  }
  res.Set("Cache-Control", "no-cache");
  res.Set("Accept-Ranges", "bytes");
  std::string range = req.Header("Range");
  // The compressed form goes whole: byte ranges always address the plain file.
  const bool gz = !e.gz.empty() && range.empty() && AcceptsGzip(req.Header("Accept-Encoding"));
  if (!e.gz.empty()) res.Set("Vary", "Accept-Encoding");
  const std::string& etag = gz ? e.gz_etag : e.etag;
  res.Set("ETag", etag);
  if (std::string inm = req.Header("If-None-Match"); !inm.empty() && etagListMatches(inm, etag)) {
    res.status = 304;
    return;
  }
  res.Set("Content-Type", std::string(type));
  if (gz) {
    res.Set("Content-Encoding", "gzip");
    res.status = 200;
    res.static_body = e.gz;
    return;
  }
  const uint64_t size = e.data.size();
  if (std::string if_range = req.Header("If-Range"); !if_range.empty() && if_range != e.etag) {
    range.clear();  // the client's copy is stale: send the whole file
  }
  if (range.empty()) {
    res.status = 200;
    res.static_body = e.data;
    return;
  }
  auto ranges = parseRange(range, size);
  if (!ranges) {
    res.status = 416;
    res.Set("Content-Range", fmt::format("bytes */{}", size));
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "invalid range\n";
    return;
  }
  uint64_t total = 0;
  for (const byteRange& r : *ranges) total += r.length;
  if (ranges->empty() || total > size) {  // more than the file: send it once instead
    res.status = 200;
    res.static_body = e.data;
    return;
  }
  res.status = 206;
  if (ranges->size() == 1) {
    const byteRange& r = ranges->front();
    res.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    res.static_body = e.data.substr(r.start, r.length);
    return;
  }
  auto rnd = RandomBytes(12);
  std::string boundary = rnd ? HexLower(*rnd) : std::string("b0undary");
  std::string body;
  for (const byteRange& r : *ranges) {
    body += body.empty() ? "--" : "\r\n--";
    body += boundary;
    body += fmt::format("\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", r.start,
                        r.start + r.length - 1, size, type);
    body += e.data.substr(r.start, r.length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  res.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  res.body = std::move(body);
}

}  // namespace

Handler StaticHandler(const StaticFS& core, const StaticFS* product) {
  auto files = std::make_shared<const fileTable>(core, product);
  return [files](Request& req, Response& res) {
    std::string name = go::CleanPath("/" + req.path).substr(1);
    if (name.empty()) name = "index.html";
    const entry* e = files->Find(name);
    if (e == nullptr) {
      name = "index.html";
      e = files->Find(name);
    }
    if (e == nullptr) {
      res.status = 404;
      res.Set("Cache-Control", "no-cache");
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    serveEntry(req, res, name, *e);
  };
}

}  // namespace panel::web
