/*
 * Splits the top level of a JSON object into key and raw value pairs by scanning characters,
 * without building a tree. skipSpace, endOfString and endOfValue each return the index just past
 * the piece that starts at i, and ObjectMembers chains them. Each key is decoded with json::Parse,
 * while each value stays a view into t. On broken text the helpers may return an index past the
 * end, so ObjectMembers clamps each end with std::min before taking a substring.
 */
#include "net/json_members.h"

#include <algorithm>

#include "core/json.h"

namespace panel::net {

namespace {

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

size_t endOfString(std::string_view t, size_t i) {  // t[i] is the opening quote
  // A backslash skips the following byte, so an escaped quote does not end the string.
  for (++i; i < t.size() && t[i] != '"'; ++i)
    if (t[i] == '\\') ++i;
  // Past the closing quote. On an unterminated string this is t.size()+1, or t.size()+2 when the
  // text ends in a backslash.
  return i + 1;
}

size_t endOfValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return endOfString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one counter without matching their kinds. The text is assumed
    // valid, so nesting is balanced.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      // Strings are skipped whole so that a "]" or "}" inside them, as in {"x":"]"}, does not
      // change the depth.
      if (c == '"') {
        i = endOfString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && std::string_view(",}] \t\n\r").find(t[i]) == std::string_view::npos) ++i;
  return i;
}

}  // namespace

std::optional<std::vector<Member>> ObjectMembers(std::string_view t) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<Member> out;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t kend = std::min(endOfString(t, i), t.size());
    std::string key;
    // If the key does not parse as a string, it stays empty rather than failing the whole split.
    if (auto k = json::Parse(t.substr(i, kend - i)); k && k->is_string()) key = std::string(k->get_string());
    i = skipSpace(t, kend);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipSpace(t, i + 1);
    size_t vend = std::min(endOfValue(t, i), t.size());
    out.push_back({std::move(key), t.substr(i, vend - i)});
    i = skipSpace(t, vend);
    // The loop stops at the first byte that is not a key quote, normally the closing brace, which
    // is never checked.
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

}  // namespace panel::net
