/*
 * Reimplements a few Go standard-library string, address and path helpers over std::string_view.
 * Quote and TrimSpace both rely on decodeRune, which reads one UTF-8 sequence at a time and
 * reports a malformed byte as rune -1 of length 1, so callers step over bad input one byte at a
 * time instead of failing. The path helpers all end in CleanPath: JoinPath and Dir build a raw
 * slash path and let it be normalised. No function keeps state; each returns a fresh string,
 * except TrimSpace, which returns a view into its argument.
 */
#include "core/goutil.h"

#include <fmt/format.h>

namespace panel::go {
namespace {

// Decodes one UTF-8 rune at s[i]; returns the rune and its length, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r;
  int32_t min;
  // The lead byte's high bits give the sequence length and the payload bits kept, and min is the
  // smallest rune that length may encode, so an overlong form such as C0 80 decodes to 0, which is
  // below 0x80 and is rejected further down.
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the string counts as one invalid byte, so only the lead byte
  // is consumed and any following bytes are judged on their own.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  // Besides overlong forms, values past U+10FFFF and UTF-16 surrogate halves are refused as
  // invalid.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Only the listed code points count as white space: the ASCII controls and space, U+0085, the
// no-break spaces, the listed separators, plus the range U+2000 to U+200A checked after the
// switch.
bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Printable per Go's unicode.IsPrint, approximated: everything except C0/C1
// controls, DEL, unassigned surrogates and the Unicode format/separator
// characters that Go escapes.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Each step consumes one rune or, for an invalid byte, exactly one byte, which is written as \x
  // and two hex digits; a valid "ä" is copied through unchanged while a lone \xff becomes \xff.
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

// The result is a view into s and is valid only while the caller's string lives. Leading runes are
// skipped while they decode and are white space; an invalid byte stops trimming on that side.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = decodeRune(s, b);
    if (r < 0 || !isSpaceRune(r)) break;
    b += n;
  }
  size_t e = s.size();
  // From the end, st backs up over at most three continuation bytes to where the last rune may
  // start; the rune is trimmed only if it decodes and ends exactly at e, so a stray continuation
  // byte stops the trim.
  while (e > b) {
    // walk back to the start of the last rune
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    auto [r, n] = decodeRune(s, st);
    if (r < 0 || st + n != e || !isSpaceRune(r)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// An empty sep gives one single-byte string per byte; otherwise n occurrences of sep give n+1
// parts, so an empty s gives one empty part and "/usr/bin::/bin" split at ":" gives "/usr/bin", ""
// and "/bin".
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

// Only the six ASCII white-space bytes separate fields, and runs of them never produce empty
// fields, so "  a \t b " gives "a" and "b".
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\v' || s[i] == '\f'))
      ++i;
    size_t b = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                             s[i] == '\v' || s[i] == '\f'))
      ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](const char* why) {
    return Failf("address {}: {}", hp, why);
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host, port = hp.substr(i + 1);
  // A bracketed host must be followed directly by the port colon: "[::1]:80" gives host "::1",
  // while "[::1]" has nothing after the bracket and fails as missing its port.
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  } else {
    // An unbracketed host may hold no colon, so "::1:80" fails as having too many colons instead
    // of being split at the last one.
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
    if (host.find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  }
  if (hp.substr(0, i).find(']') != std::string_view::npos && hp[0] != '[')
    return addrErr("unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

// A host containing a colon is bracketed, so ("::1", "80") gives "[::1]:80" and splits back into
// the same pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Drops empty and "." elements and lets ".." remove the element before it; an empty result becomes
// ".". For example "/a//b/./c/../d/" gives "/a/b/d".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." pops only a real name. On a relative path it stacks on another ".." or on nothing,
      // so "../x/.." gives "..", while at the root it is dropped, so "/../x" gives "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r.append(out[k]);
  }
  if (r.empty()) return ".";
  return r;
}

// Empty parts are skipped rather than adding a slash, and an all-empty list returns "" rather than
// "."; otherwise the joined text is cleaned.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!all.empty()) all += '/';
    all.append(part);
  }
  if (all.empty()) return "";
  return CleanPath(all);
}

// Trailing slashes are removed before the last element is taken, so "/a/b/" gives "b" and a path
// made only of slashes gives "/".
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

// Keeps everything up to and including the last slash and cleans it, so "/a/b" gives "/a", "/a"
// gives "/", and a name without a slash gives ".".
std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return CleanPath(d);
}

}  // namespace panel::go
