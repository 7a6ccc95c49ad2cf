/*
 * Reads and edits Java properties text such as server.properties, keeping every line's original
 * bytes. Parse cuts the text into natural lines, joins continued ones into logical lines, keeps
 * blank and comment lines verbatim, and splits entries into unescaped key and value. UTF-8
 * decoding applies only if the whole text is valid UTF-8; otherwise each byte is its own code
 * point. Render concatenates the raw bytes, so unchanged files round-trip exactly. Get and Entries
 * let the last duplicate win, Set rewrites matching lines in place or appends one, and Remove
 * drops all matches.
 */
#include "game/agent/properties.h"

#include <cstdint>

namespace panel::game::agent {
namespace {

// The format's separator blanks; line ends are handled by lineEnd, not here.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Encodes cp in 1–4 bytes; for example U+00E9 gives 0xC3 0xA9 (0xC0|3, 0x80|0x29).
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i] and moves i past it; a malformed one
// is U+FFFD for one byte, and *bad is set.
uint32_t nextRune(std::string_view s, size_t& i, bool* bad = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  auto fail = [&] {
    if (bad) *bad = true;
    ++i;
    return uint32_t{0xFFFD};
  };
  // Counts continuation bytes from the lead byte. Lead bytes C0, C1, F5 and above, and stray
  // continuation bytes give 0 and fail.
  size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  // The last continuation byte sits at i+n and must lie inside s.
  if (n == 0 || i + n >= s.size()) return fail();
  uint32_t cp = c & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return fail();
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, code points above U+10FFFF and surrogates; for example E0 80 80
  // decodes to 0, below 0x800, and fails.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
  i += n + 1;
  return cp;
}

bool validUTF8(std::string_view s) {
  bool bad = false;
  // Stops at the first malformed sequence.
  for (size_t i = 0; i < s.size() && !bad;) nextRune(s, i, &bad);
  return !bad;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Properties.load's unescaping of one key or value (the logical line's
// bytes); utf8 says how bytes outside ASCII are read. A "\u" without four
// hexadecimal digits stands for the letter u (the format's reader would
// reject the whole file; a panel shows what it can).
std::string unescape(std::string_view s, bool utf8) {
  std::string out;
  uint32_t high = 0;  // a UTF-16 high surrogate waiting for its low half
  auto put = [&](uint32_t cp) {
    if (high != 0) {
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
        high = 0;
        return;
      }
      // A high half not followed by a low half becomes U+FFFD, and cp is then handled on its own.
      appendUTF8(out, 0xFFFD);
      high = 0;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      high = cp;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low half with no high half before it becomes U+FFFD.
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, cp);
    }
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      if (utf8) {
        put(nextRune(s, i));
      } else {
        // Without UTF-8 each byte is read as the code point of its value, so byte 0xE9 comes out
        // as the two bytes of U+00E9.
        put(static_cast<unsigned char>(c));
        ++i;
      }
      continue;
    }
    ++i;
    // A backslash as the last byte is dropped.
    if (i >= s.size()) break;  // a lone backslash at the very end
    c = s[i];
    if (c == 'u') {
      uint32_t cp = 0;
      // The four digits must be at i+1 through i+4, so i+4 must lie inside s.
      bool ok = i + 4 < s.size();
      for (size_t k = 1; ok && k <= 4; ++k) {
        int h = hexVal(s[i + k]);
        if (h < 0) ok = false;
        else cp = cp * 16 + static_cast<uint32_t>(h);
      }
      if (ok) {
        put(cp);
        i += 5;
      } else {
        // Only the u is taken; the characters after it are then read as ordinary text.
        put('u');
        ++i;
      }
      continue;
    }
    switch (c) {
      case 't': put('\t'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 'f': put('\f'); break;
      default:
        if (utf8) {
          // Any other escaped character stands for itself. nextRune already moves i, so continue
          // skips the ++i below.
          put(nextRune(s, i));
          continue;
        }
        put(static_cast<unsigned char>(c));
    }
    ++i;
  }
  // A high half left at the end becomes U+FFFD.
  if (high != 0) appendUTF8(out, 0xFFFD);
  return out;
}

// Properties.store's escaping; key says whether blanks inside are escaped.
std::string escape(std::string_view s, bool key) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  bool first = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = nextRune(s, i);
    switch (cp) {
      case ' ':
        // Every space in a key is escaped. In a value only a leading space is, since the reader
        // skips blanks before the value.
        out += (key || first) ? "\\ " : " ";
        break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      // Separators, comment markers and the backslash itself are escaped so that reading the line
      // back gives the same key and value.
      case '\\': case '=': case ':': case '#': case '!':
        out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out += static_cast<char>(cp);
          break;
        }
        auto unit = [&](uint32_t u) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(u >> sh) & 0xF];
        };
        if (cp >= 0x10000) {
          unit(0xD800 + ((cp - 0x10000) >> 10));
          unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          unit(cp);
        }
    }
    first = false;
  }
  return out;
}

// The end of the natural line starting at pos: the index of its line end
// (text.size() when none) and the length of that end (0, 1 or 2).
std::pair<size_t, size_t> lineEnd(std::string_view text, size_t pos) {
  size_t e = text.find_first_of("\r\n", pos);
  if (e == std::string_view::npos) return {text.size(), 0};
  // CR LF counts as one line end of length 2; a lone CR or LF has length 1.
  if (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') return {e, 2};
  return {e, 1};
}

// Splits a logical line into key and value as Properties.load does.
void splitEntry(std::string_view line, bool utf8, PropLine& out) {
  size_t keyLen = 0, valueStart = line.size();
  bool hasSep = false, backslash = false;
  while (keyLen < line.size()) {
    char c = line[keyLen];
    if ((c == '=' || c == ':') && !backslash) {
      valueStart = keyLen + 1;
      hasSep = true;
      break;
    }
    if (blank(c) && !backslash) {
      valueStart = keyLen + 1;
      break;
    }
    // Tracks whether the current character is escaped; a pair of backslashes cancels out, so the
    // character after them is not escaped.
    backslash = c == '\\' ? !backslash : false;
    ++keyLen;
  }
  // Skips blanks after the key and at most one separator when the key ended at a blank. For
  // example "key  = value" gives key "key" and value "value", with trailing blanks kept.
  while (valueStart < line.size()) {
    char c = line[valueStart];
    if (!blank(c)) {
      if (!hasSep && (c == '=' || c == ':')) hasSep = true;
      else break;
    }
    ++valueStart;
  }
  out.entry = true;
  out.key = unescape(line.substr(0, keyLen), utf8);
  out.value = unescape(line.substr(valueStart), utf8);
}

}  // namespace

std::string PropertyLine(std::string_view key, std::string_view value) {
  return escape(key, true) + "=" + escape(value, false);
}

PropFile PropFile::Parse(std::string_view text) {
  PropFile f;
  // The decision is made once for the whole text: a single invalid byte makes every line read byte
  // by byte.
  const bool utf8 = validUTF8(text);
  {
    auto [e, n] = lineEnd(text, 0);
    // The first line end found becomes the one Set uses for appended lines.
    if (n > 0) f.eol_ = std::string(text.substr(e, n));
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    auto [e, n] = lineEnd(text, pos);
    std::string_view natural = text.substr(pos, e - pos);
    pos = e + n;
    size_t lead = 0;
    while (lead < natural.size() && blank(natural[lead])) ++lead;
    PropLine line;
    // Blank and comment lines are kept raw and are never continued, even if they end in a
    // backslash.
    if (lead == natural.size() || natural[lead] == '#' || natural[lead] == '!') {
      line.raw = std::string(text.substr(start, pos - start));
      f.lines_.push_back(std::move(line));
      continue;
    }
    // The logical line: continued while a natural line ends in an odd
    // number of backslashes, the next one's leading blanks dropped.
    std::string logical(natural.substr(lead));
    for (;;) {
      size_t bs = 0;
      while (bs < logical.size() && logical[logical.size() - 1 - bs] == '\\') ++bs;
      // An even count means escaped backslashes; an odd count leaves one that joins the next line.
      // For example "a=b\\" with two backslashes ends the line.
      if (bs % 2 == 0) break;
      logical.pop_back();
      if (n == 0) break;  // the file ends after the backslash
      auto [e2, n2] = lineEnd(text, pos);
      std::string_view next = text.substr(pos, e2 - pos);
      size_t l2 = 0;
      while (l2 < next.size() && blank(next[l2])) ++l2;
      logical.append(next.substr(l2));
      pos = e2 + n2;
      // n now tells the loop whether another natural line follows.
      n = n2;
    }
    // raw spans every joined natural line with its line end, so Render gives back the exact bytes.
    line.raw = std::string(text.substr(start, pos - start));
    splitEntry(logical, utf8, line);
    f.lines_.push_back(std::move(line));
  }
  return f;
}

std::string PropFile::Render() const {
  std::string out;
  for (const auto& l : lines_) out += l.raw;
  return out;
}

std::optional<std::string> PropFile::Get(std::string_view key) const {
  std::optional<std::string> v;
  for (const auto& l : lines_) {
    // Later duplicates overwrite earlier ones, as the format's reader does.
    if (l.entry && l.key == key) v = l.value;
  }
  return v;
}

std::vector<std::pair<std::string, std::string>> PropFile::Entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : lines_) {
    if (!l.entry) continue;
    bool seen = false;
    for (auto& [k, v] : out) {
      if (k == l.key) {
        v = l.value;
        seen = true;
      }
    }
    // Keys keep the order of their first appearance but take the value of their last.
    if (!seen) out.emplace_back(l.key, l.value);
  }
  return out;
}

void PropFile::Set(std::string_view key, std::string_view value) {
  // Every line with this key is rewritten, not only the first.
  const std::string text = PropertyLine(key, value);
  bool found = false;
  for (auto& l : lines_) {
    if (!l.entry || l.key != key) continue;
    // the line keeps its own line end (none for a last line without one)
    size_t body = l.raw.size();
    while (body > 0 && (l.raw[body - 1] == '\n' || l.raw[body - 1] == '\r')) --body;
    // Only the trailing line end of raw is kept; the rest, including continued lines, is replaced
    // by the one new line.
    l.raw = text + l.raw.substr(body);
    l.value = std::string(value);
    found = true;
  }
  if (found) return;
  if (!lines_.empty()) {
    std::string& last = lines_.back().raw;
    // A last line without a line end gets one, so the new entry starts on its own line.
    if (!last.empty() && last.back() != '\n' && last.back() != '\r') last += eol_;
  }
  PropLine l;
  l.raw = text + eol_;
  l.entry = true;
  l.key = std::string(key);
  l.value = std::string(value);
  lines_.push_back(std::move(l));
}

bool PropFile::Remove(std::string_view key) {
  size_t before = lines_.size();
  // Drops every entry with the key, duplicates included; comment lines stay. Returns whether
  // anything was removed.
  std::erase_if(lines_, [&](const PropLine& l) { return l.entry && l.key == key; });
  return lines_.size() != before;
}

}  // namespace panel::game::agent
