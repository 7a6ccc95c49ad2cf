/*
 * Implements the non-template half of the JSON codec: the Encoder's scalar writers, the layout of
 * objects and arrays, and parsing. Encoder appends everything to out_, while first_ holds one flag
 * per open container telling whether it is still empty, so Key and Elem know whether to write a
 * comma and close knows whether to break the line. Each BeginObject or BeginArray must be paired
 * with its End, with Key or Elem called before every member value. Value and RawText walk a parsed
 * boost::json value recursively through the same writers.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace panel::json {

// A 32-byte buffer holds any 64-bit integer in decimal, sign included.
void Encoder::Int(int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::Uint(uint64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Encoder::Double(double v) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  // Magnitudes below 1e-6 or from 1e21 upward use exponent form and the rest plain decimal, both
  // in the shortest round-trip form: 19.5 gives "19.5", 1e21 gives "1e+21", and zero takes the
  // decimal branch.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as the shortest form is written elsewhere.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out_ += s;
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, r.ptr);
  }
}

void Encoder::String(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of characters that need no escaping in one go.
    size_t run = i;
    while (run < s.size()) {
      unsigned char rc = static_cast<unsigned char>(s[run]);
      // The run stops at controls, non-ASCII bytes, the quote, the backslash and the three
      // HTML-sensitive characters, each of which is handled one at a time below.
      if (rc < 0x20 || rc >= 0x80 || rc == '"' || rc == '\\' || rc == '<' || rc == '>' || rc == '&') break;
      ++run;
    }
    if (run > i) {
      out_.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // multi-byte: validate
    size_t n = 0;
    uint32_t r = 0, min = 0;
    if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07, min = 0x10000;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else r = (r << 6) | (cc & 0x3F);
    }
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, n));
    }
    i += n;
  }
  out_ += '"';
}

void Encoder::newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  // The indent depth equals the number of open containers, so a key in a top-level object gets one
  // indent.
  for (size_t i = 0; i < first_.size(); ++i) out_ += indent_;
}

void Encoder::open(char c) {
  out_ += c;
  first_.push_back(true);
}

void Encoder::close(char c) {
  // A flag still set means nothing was written inside, so an empty container stays "{}" or "[]" on
  // one line. Otherwise the flag is popped first, so the closing bracket sits at the parent's
  // depth: with indent "  ", {"a":1} becomes "{", "  \"a\": 1", "}" on three lines.
  bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline();
  out_ += c;
}

void Encoder::Key(std::string_view k) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  newline();
  String(k);
  // Indented output puts a space after the colon; compact output does not.
  out_ += indent_.empty() ? ":" : ": ";
}

void Encoder::Elem() {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  newline();
}

// Object members are written in the order the parsed object holds them, and nested values recurse
// through this same switch.
void Encoder::Value(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(std::string_view(v.get_string())); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& x : v.get_array()) {
        Elem();
        Value(x);
      }
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      EndObject();
      break;
  }
}

// Text that does not parse is written as null rather than copied, so the output stays valid JSON.
void Encoder::RawText(std::string_view raw) {
  auto j = Parse(raw);
  if (!j) {
    Null();
    return;
  }
  Value(*j);
}

Result<json::Value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options po;
  // Nesting up to 10000 levels is accepted; deeper input fails with the parser's message.
  po.max_depth = 10000;
  json::Value v = boost::json::parse(text, ec, {}, po);
  if (ec) return Fail(ec.message());
  return v;
}

// Folds only ASCII letters and other bytes must match exactly, so "Name" matches "NAME" but
// letters outside ASCII that differ only in case do not match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace detail {
// All three numeric kinds are reported as "number", giving messages such as "json: cannot
// unmarshal string into value of type integer".
std::unexpected<Error> typeError(const json::Value& j, std::string_view want) {
  const char* have = "value";
  switch (j.kind()) {
    case boost::json::kind::null: have = "null"; break;
    case boost::json::kind::bool_: have = "bool"; break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: have = "number"; break;
    case boost::json::kind::string: have = "string"; break;
    case boost::json::kind::array: have = "array"; break;
    case boost::json::kind::object: have = "object"; break;
  }
  return Failf("json: cannot unmarshal {} into value of type {}", have, want);
}
}  // namespace detail

}  // namespace panel::json
