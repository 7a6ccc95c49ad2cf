/*
 * Finds one file field in a multipart/form-data body without copying it. FormBoundary checks the
 * Content-Type's media type and takes its boundary parameter through eachParam. FindFormFile then
 * walks the body one delimiter at a time. For each part it reads the header lines and looks for a
 * form-data Content-Disposition, and it returns the first part whose name parameter equals the
 * field. The result is a view into the body. An empty boundary, which is what FormBoundary returns
 * for anything unusable, makes FindFormFile return nullopt at once.
 */
#include "web/multipart.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace panel::web {

namespace {

// Equal length and a per-character tolower match, so "Content-Disposition" equals
// "content-disposition" and "Multipart/Form-Data" equals "multipart/form-data".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value like `form-data; name="file"; filename="a.zip"`,
// calling f(name, value) for each; quoted values lose their quotes and
// backslash escapes.
template <class F>
void eachParam(std::string_view v, F f) {
  size_t i = v.find(';');
  // i sits on a ';' here; it is npos once no further ';' follows. The size check ends the loop
  // when a quoted value runs to the end of v.
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    // A parameter without '=' ends the scan, so parameters after it are never reported.
    if (eq == std::string_view::npos) return;
    std::string_view name = trim(v.substr(i, eq - i));
    std::string value;
    size_t j = eq + 1;
    // A quoted value is read up to its closing quote, so a ';' inside it does not split it:
    // boundary="a b;c" yields "a b;c".
    if (j < v.size() && v[j] == '"') {
      for (++j; j < v.size() && v[j] != '"'; ++j) {
        // A backslash takes the next character literally, e.g. \" adds a quote. A backslash as the
        // last character of v is kept as it is.
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        value.push_back(v[j]);
      }
      // Text between the closing quote and the next ';' is skipped.
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      // An unquoted value runs to the next ';' or to the end, with blanks and tabs trimmed.
      value = std::string(trim(v.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    f(name, value);
  }
}

}  // namespace

std::string FormBoundary(std::string_view content_type) {
  // The media type is what comes before the first ';', trimmed and compared without case.
  std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  if (!iequals(type, "multipart/form-data")) return {};
  std::string boundary;
  eachParam(content_type, [&](std::string_view name, const std::string& value) {
    // Only the first boundary parameter counts; later ones are ignored.
    if (boundary.empty() && iequals(name, "boundary")) boundary = value;
  });
  // RFC 2046: 1 to 70 characters.
  if (boundary.empty() || boundary.size() > 70) return {};
  return boundary;
}

std::optional<FormFile> FindFormFile(std::string_view body, std::string_view boundary, std::string_view field) {
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  // The delimiter is "--" plus the boundary. It is searched anywhere, so a preamble such as
  // "preamble\r\n" before the first one is skipped.
  const std::boyer_moore_horspool_searcher next(delim.begin(), delim.end());
  // The first delimiter starts the body or follows a preamble line.
  auto it = std::search(body.begin(), body.end(), next);
  while (it != body.end()) {
    // pos is the first byte after "--boundary".
    size_t pos = static_cast<size_t>(it - body.begin()) + delim.size();
    // "--" right after the boundary marks the end of all parts, so a body such as "--b--\r\n" has
    // no part to return.
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    // The rest of the delimiter line is skipped up to its CRLF.
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    // The header block ends at the first blank line. The search starts at line_end, so a part with
    // no headers ("--b\r\n\r\n…") gives head_end == line_end and an empty head.
    size_t head_end = body.find("\r\n\r\n", line_end);
    if (head_end == std::string_view::npos) return std::nullopt;
    // head keeps the last header's CRLF, so every header line in it ends in CRLF.
    std::string_view head = body.substr(line_end + 2, head_end + 2 - (line_end + 2));
    size_t content = head_end + 4;
    // The part ends at CRLF followed by the next delimiter.
    const std::string close = "\r\n" + delim;
    // The part ends at CRLF plus the delimiter. Searching with the CRLF keeps "--Xy" or a
    // delimiter in mid-line inside the data.
    auto end = std::search(body.begin() + static_cast<std::ptrdiff_t>(content), body.end(),
                           std::boyer_moore_horspool_searcher(close.begin(), close.end()));
    // A part with no delimiter after it counts as incomplete even when its name matches, so a body
    // cut short gives nullopt.
    if (end == body.end()) return std::nullopt;
    size_t content_end = static_cast<size_t>(end - body.begin());

    bool match = false;
    std::string filename;
    for (size_t i = 0; i < head.size();) {
      size_t e = head.find("\r\n", i);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(i, e - i);
      // When the last line has no CRLF, e is head.size() and i passes the end, which ends the
      // loop.
      i = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "Content-Disposition")) continue;
      std::string_view value = trim(line.substr(colon + 1));
      if (!iequals(trim(value.substr(0, value.find(';'))), "form-data")) continue;
      eachParam(value, [&](std::string_view name, const std::string& v) {
        // The name must equal field exactly, so name="file2" does not match "file". If a part
        // carries several filename parameters, the last one wins.
        if (iequals(name, "name") && v == field) match = true;
        if (iequals(name, "filename")) filename = v;
      });
    }
    // data points into body, so the caller must keep the body's storage alive while it uses the
    // result.
    if (match) return FormFile{std::move(filename), body.substr(content, content_end - content)};
    // end points at the CRLF. Skipping it lands on "--boundary", so the next round computes pos
    // just as it did for the first delimiter.
    it = end + 2;  // at the next delimiter
  }
  return std::nullopt;
}

}  // namespace panel::web
