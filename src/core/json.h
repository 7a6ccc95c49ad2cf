#pragma once
// The JSON codec of the system. It writes and reads JSON the way the stored
// files, the agent protocol and the browser expect:
//  - records list their members with a `json` member template:
//        template <class V> void json(V& v) {
//          v("name", Name);
//          v("php_settings", PHPSettings, json::kOmitEmpty);
//        }
//    members are written in that order; omitempty per member;
//  - "<", ">", "&", U+2028 and U+2029 are escaped as \u003c etc., invalid
//    UTF-8 becomes U+FFFD;
//  - numbers in the shortest round-trip form ("19.5", "1e+21");
//  - empty lists are written as [] (or null with kNullEmpty), empty maps as {}.
// Reading: keys match regardless of letter case (the last matching key wins),
// unknown keys are ignored, missing keys and null leave the member as it was,
// a type mismatch (text for a number, 1.5 for an integer, an integer out of
// range) is an error.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/timeutil.h"

namespace panel::json {

enum Opt : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // leave the member out when empty/false/zero
  kNullEmpty = 2,  // write an empty list or map as null
};

using Value = boost::json::value;

// Raw JSON text that passes through unchanged in meaning ("" = absent).
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool IsNull() const { return text.empty() || text == "null"; }
};

template <class T>
concept Record = requires(T& t, int& v) { t.json(v); } || requires(T& t) { &T::template json<int>; };

// ---- encoding -------------------------------------------------------------

class Encoder {
 public:
  explicit Encoder(std::string indent = "") : indent_(std::move(indent)) {}
  std::string& out() { return out_; }

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void Value(const json::Value& v);
  void RawText(std::string_view raw);  // re-encodes raw JSON text (compact or indented)

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view k);  // within an object, before the value
  void Elem();                   // within an array, before each element

 private:
  void open(char c);
  void close(char c);
  void newline();
  std::string out_;
  std::string indent_;
  std::vector<bool> first_;
};

template <class T>
void Encode(Encoder& e, const T& v, unsigned opts = 0);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Raw>) return v.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (std::is_same_v<T, json::Value>) return v.is_null();
  else return false;  // records and times are never left out
}

namespace detail {
struct ObjectEncoder {
  Encoder& e;
  template <class T>
  void operator()(std::string_view key, const T& v, unsigned opts = 0) {
    if ((opts & kOmitEmpty) && IsEmpty(v)) return;
    e.Key(key);
    Encode(e, v, opts);
  }
};
}  // namespace detail

template <class T>
void Encode(Encoder& e, const T& v, unsigned opts) {
  if constexpr (std::is_same_v<T, bool>) {
    e.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    e.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    e.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    e.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    e.String(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    e.String(v.Format());
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.empty()) e.Null();
    else e.RawText(v.text);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    e.Value(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    e.Null();
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) e.Null();
    else Encode(e, *v, opts & ~kOmitEmpty);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    if (v.empty() && (opts & kNullEmpty)) {
      e.Null();
      return;
    }
    e.BeginObject();
    for (const auto& [k, x] : v) {
      e.Key(k);
      Encode(e, x);
    }
    e.EndObject();
  } else if constexpr (requires { v.begin(); v.end(); typename T::value_type; }) {
    if (v.empty() && (opts & kNullEmpty)) {
      e.Null();
      return;
    }
    e.BeginArray();
    for (const auto& x : v) {
      e.Elem();
      Encode(e, x);
    }
    e.EndArray();
  } else {
    e.BeginObject();
    detail::ObjectEncoder oe{e};
    const_cast<T&>(v).json(oe);
    e.EndObject();
  }
}

// Compact JSON.
template <class T>
std::string Marshal(const T& v) {
  Encoder e;
  Encode(e, v);
  return std::move(e.out());
}

// Indented JSON (two spaces by default), no trailing newline.
template <class T>
std::string MarshalIndent(const T& v, std::string indent = "  ") {
  Encoder e(std::move(indent));
  Encode(e, v);
  return std::move(e.out());
}

// ---- decoding -------------------------------------------------------------

// Parses text into a generic value; the error carries the parser's message.
Result<json::Value> Parse(std::string_view text);

// Case-insensitive key comparison as used for member matching.
bool EqualFold(std::string_view a, std::string_view b);

template <class T>
Status Decode(const json::Value& j, T& v);

namespace detail {
std::unexpected<Error> typeError(const json::Value& j, std::string_view want);

struct ObjectDecoder {
  const boost::json::object& obj;
  Status st;
  template <class T>
  void operator()(std::string_view key, T& v, unsigned = 0) {
    if (!st) return;
    const json::Value* found = nullptr;
    for (const auto& kv : obj)
      if (EqualFold(kv.key(), key)) found = &kv.value();
    if (found) st = Decode(*found, v);
  }
};

template <class I>
Status decodeInt(const json::Value& j, I& v) {
  if (j.is_int64()) {
    int64_t x = j.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          x > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return typeError(j, "integer");
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<I>::max()) return typeError(j, "integer");
    }
    v = static_cast<I>(x);
    return {};
  }
  if (j.is_uint64()) {
    uint64_t x = j.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) return typeError(j, "integer");
    v = static_cast<I>(x);
    return {};
  }
  return typeError(j, "integer");
}
}  // namespace detail

template <class T>
Status Decode(const json::Value& j, T& v) {
  if constexpr (std::is_same_v<T, json::Value>) {
    v = j;
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    v.text = Marshal(j);
    return {};
  } else if constexpr (requires { v.has_value(); v.emplace(); }) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v.has_value()) v.emplace();
    return Decode(j, *v);
  } else {
    if (j.is_null()) {
      if constexpr (requires { v.clear(); } && !std::is_same_v<T, std::string>) v.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_bool()) return detail::typeError(j, "bool");
      v = j.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      return detail::decodeInt(j, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (j.is_double()) v = static_cast<T>(j.get_double());
      else if (j.is_int64()) v = static_cast<T>(j.get_int64());
      else if (j.is_uint64()) v = static_cast<T>(j.get_uint64());
      else return detail::typeError(j, "number");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return detail::typeError(j, "string");
      v.assign(j.get_string().data(), j.get_string().size());
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return detail::typeError(j, "time");
      auto t = Time::Parse(std::string_view(j.get_string()));
      if (!t) return std::unexpected(t.error());
      v = *t;
    } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
      if (!j.is_object()) return detail::typeError(j, "object");
      v.clear();
      for (const auto& kv : j.get_object()) {
        typename T::mapped_type x{};
        if (auto st = Decode(kv.value(), x); !st) return st;
        v[std::string(kv.key())] = std::move(x);
      }
    } else if constexpr (requires { v.push_back(std::declval<typename T::value_type>()); }) {
      if (!j.is_array()) return detail::typeError(j, "array");
      v.clear();
      for (const auto& el : j.get_array()) {
        typename T::value_type x{};
        if (auto st = Decode(el, x); !st) return st;
        v.push_back(std::move(x));
      }
    } else {
      if (!j.is_object()) return detail::typeError(j, "object");
      detail::ObjectDecoder od{j.get_object(), {}};
      v.json(od);
      return od.st;
    }
    return {};
  }
}

// Parses text and reads it into v. Empty input is an error.
template <class T>
Status Unmarshal(std::string_view text, T& v) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  return Decode(*j, v);
}

}  // namespace panel::json
