/*
 * Provides the request and response helpers, header checks, per-client address keys, redirect
 * targets and the path router. Router::Handle splits each pattern into segments once. Router::Find
 * splits the request path into views, ranks every matching route by how specific it is and fills
 * Request::params from the winner; if none fits, it reports 405 with an Allow list or no match.
 * Request decodes headers, cookies and query values on each lookup. Response keeps its headers as
 * an ordered list in which Set replaces case-insensitively and Add appends.
 */
#include "web/http.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace panel::web {

namespace {

// ASCII only, so the result does not depend on a locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "+" is a space, "%XX" a byte. A malformed escape
// is kept as it is.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segs;
  // "/" gives one empty segment and "/a/" gives "a" and ""; Handle relies on that trailing empty
  // segment.
  if (path.empty() || path.front() != '/') return segs;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      break;
    }
    segs.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

bool isWildcard(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }
bool isRest(const std::string& seg) {
  // "{...}" (size 5) is a rest wildcard with an empty name, whose value Find does not store.
  return isWildcard(seg) && seg.size() >= 5 && seg.compare(seg.size() - 4, 4, "...}") == 0;
}

}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  // CaseLess also serves as equality: two names are equal when neither is less.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  // A missing header and an empty one both give an empty string.
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Cookie(std::string_view name) const {
  // Each Cookie field is split at ';' and trimmed of spaces and tabs; the first pair whose name
  // matches wins, with one pair of quotes removed, so 'a=1; sid="x"' gives x for sid.
  auto [lo, hi] = headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      // Cookie names are compared exactly, case included.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      return std::string(val);
    }
  }
  return {};
}

std::string Request::PathValue(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Keys are decoded before comparing, so "a+b=1" and "a%20b=1" both match "a b"; a key without
    // '=' gives an empty string, the same as an absent key.
    std::string key = queryUnescape(part.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(part.substr(eq + 1));
  }
  return {};
}

void Response::Set(std::string name, std::string value) {
  CaseLess less;
  // Every case-insensitive match goes, so "content-type" replaces "Content-Type" and the header
  // moves to the end of the list.
  std::erase_if(headers, [&](const auto& h) { return !less(h.first, name) && !less(name, h.first); });
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::Add(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Get(std::string_view name) const {
  CaseLess less;
  // The first header in list order wins.
  for (const auto& h : headers) {
    if (!less(h.first, name) && !less(name, h.first)) return h.second;
  }
  return {};
}

// One key per client: any 127.x.y.z, ::1 and IPv4-mapped 127 addresses share kLoopbackKey; other
// IPv4 addresses stand for themselves; other IPv6 addresses shrink to their /64, so
// 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64". Text that does not parse comes back unchanged.
std::string ClientAddressKey(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  if (h.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return kLoopbackKey;
    return h;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return h;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return kLoopbackKey;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    if (a6.s6_addr[12] == 127) return kLoopbackKey;
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf) ? std::string(buf) : h;
  }
  std::memset(&a6.s6_addr[8], 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return h;
  return std::string(buf) + "/64";
}

bool ValidHeaderName(std::string_view name) {
  // Besides letters and digits, only the listed token punctuation is allowed, and at most 256
  // bytes.
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  if (value.size() >= kMaxHeaderValue) return false;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Every control byte but tab is refused, CR and LF among them, so a value cannot add a header
    // line.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

namespace {

// Characters a path or query keeps as they are in a Location: unreserved,
// sub-delims, ":", "@" and "/" (the query also "?"). Everything else,
// "%" and "\" included, is escaped.
bool keepInLocation(unsigned char c, bool query) {
  // Only ASCII letters and digits; a byte of 0x80 or above is always escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos) return true;
  return query && c == '?';
}

void appendEscaped(std::string& out, std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInLocation(c, query)) {
      out += ch;
    } else if (query && c == '%') {
      out += ch;  // the query stays as the client escaped it
    } else {
      // Each other byte becomes %XX in upper-case hex: a space gives %20 and '\' gives %5C.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string RedirectTarget(std::string_view clean_path, std::string_view raw_query) {
  std::string out;
  out.reserve(clean_path.size() + raw_query.size() + 16);
  appendEscaped(out, clean_path, false);
  // "//host" and "/\host" lead browsers to another site; a clean path never
  // has them, and this keeps it so whatever the caller passed.
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  while (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  // A request target ending in a bare '?' loses it here, since its query is empty.
  if (!raw_query.empty()) {
    out += '?';
    appendEscaped(out, raw_query, true);
  }
  return out;
}

void Router::Handle(std::string pattern, Handler h, Exec exec, BodyRule body) {
  // A Guarded handler brings its own check as admission check unless the BodyRule already has one.
  if (const auto* g = h.target<Guarded>(); g != nullptr && !body.admit) body.admit = g->check;
  // Above kDefaultBodyLimit a route needs an admission check and must keep the body out of memory,
  // or registration throws.
  if (body.limit > kDefaultBodyLimit && (!body.admit || (!body.spool_dir && !body.sink))) {
    throw std::invalid_argument(pattern + ": a body limit above 1 MiB needs an admission check and a spool folder or sink");
  }
  size_t sp = pattern.find(' ');
  Route r;
  std::string path;
  if (sp == std::string::npos) {
    // A pattern without a space has an empty method, which methodMatches takes as any method.
    path = pattern;  // no method: any method
  } else {
    r.method = pattern.substr(0, sp);
    path = pattern.substr(pattern.find_first_not_of(' ', sp));
  }
  r.segments = splitPath(path);
  // A pattern ending in "/" covers every path below it.
  if (!r.segments.empty() && r.segments.back().empty()) r.segments.back() = "{...}";
  r.handler = std::move(h);
  r.exec = exec;
  r.body = std::move(body);
  routes_.push_back(std::move(r));
}

void Router::Fallback(Handler h, Exec exec) {
  fallback_ = std::move(h);
  fallback_exec_ = exec;
  has_fallback_ = true;
}

namespace {

// Splits "/a/b" into views of "a" and "b" (the path must outlive them).
std::vector<std::string_view> splitView(std::string_view path) {
  // Same splitting as splitPath, but the views point into path and copy nothing.
  std::vector<std::string_view> segs;
  if (path.empty() || path.front() != '/') return segs;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

using routeParams = std::vector<std::pair<std::string_view, std::string>>;

// Matches one pattern. The rank says how specific the match is: literal
// segments beat {name}, which beats {name...}, compared from the left.
bool matchRoute(const std::vector<std::string>& pattern, const std::vector<std::string_view>& segs,
                std::string_view path, routeParams* params, std::vector<int>* rank) {
  params->clear();
  rank->clear();
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (isRest(p)) {
      if (i >= segs.size()) return false;  // "/files/{p...}" needs "/files/"
      // The rest takes everything from segment i on, slashes included: "/files/{p...}" on
      // "/files/a/b" gives p = "a/b", and on "/files/" an empty p.
      std::string rest(path.substr(segs[i].data() - path.data()));
      // "{p...}" has size 6, so substr(1, 1) gives the name "p".
      params->emplace_back(std::string_view(p).substr(1, p.size() - 5), std::move(rest));
      rank->push_back(0);
      return true;
    }
    if (i >= segs.size()) return false;
    if (isWildcard(p)) {
      // "/users/" does not match "/users/{id}", because the segment is empty.
      if (segs[i].empty()) return false;
      params->emplace_back(std::string_view(p).substr(1, p.size() - 2), std::string(segs[i]));
      rank->push_back(1);
    } else {
      if (p != segs[i]) return false;
      rank->push_back(2);
    }
  }
  // Every segment must be consumed: "/a/{x}" does not match "/a/b/c".
  return i == segs.size();
}

bool methodMatches(const std::string& route_method, const std::string& method) {
  if (route_method.empty() || route_method == method) return true;
  // A GET route also answers HEAD.
  return route_method == "GET" && method == "HEAD";
}

}  // namespace

Router::Match Router::Find(Request& req) const {
  const std::vector<std::string_view> segs = splitView(req.path);
  Match best;
  std::vector<int> rank, best_rank;
  routeParams params, best_params;
  std::set<std::string> allowed;
  bool path_known = false;
  for (const Route& r : routes_) {
    if (!matchRoute(r.segments, segs, req.path, &params, &rank)) continue;
    path_known = true;
    if (!methodMatches(r.method, req.method)) {
      // Mirrors methodMatches, so Allow lists HEAD wherever GET is allowed.
      if (r.method == "GET") allowed.insert("HEAD");
      allowed.insert(r.method);
      continue;
    }
    // Ranks compare lexicographically: on "/a/b", [2,2] for "/a/b" beats [2,1] for "/a/{x}", which
    // beats [0] for "/{x...}"; on an equal rank the first registered route stays.
    if (best.handler == nullptr || rank > best_rank) {
      best.handler = &r.handler;
      best.exec = r.exec;
      best.body = &r.body;
      // Swapping avoids copies; matchRoute clears rank and params before its next use.
      std::swap(best_rank, rank);
      std::swap(best_params, params);
    }
  }
  if (best.handler != nullptr) {
    req.params.clear();
    for (auto& [name, value] : best_params) {
      // The empty name of an unnamed rest wildcard is skipped.
      if (!name.empty()) req.params[std::string(name)] = std::move(value);
    }
    return best;
  }
  if (has_fallback_) {
    // A GET or HEAD that no route took goes to the fallback, even when routes with other methods
    // match the path.
    if (req.method == "GET" || req.method == "HEAD") {
      best.handler = &fallback_;
      best.exec = fallback_exec_;
      best.body = &fallback_body_;
      return best;
    }
    // The fallback answers every path, so any other method is refused.
    path_known = true;
    allowed.insert("GET");
    allowed.insert("HEAD");
  }
  if (path_known) {
    best.method_not_allowed = true;
    // The std::set keeps Allow sorted and free of duplicates, as in "GET, HEAD, POST"; with no
    // known path best stays empty, and Prepare answers 404.
    for (const std::string& m : allowed) {
      if (!best.allow.empty()) best.allow += ", ";
      best.allow += m;
    }
  }
  return best;
}

std::shared_ptr<int> OwnStreamFd(int fd) {
  // The fd is closed when the last copy of the pointer goes; a negative value is never closed.
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

}  // namespace panel::web
