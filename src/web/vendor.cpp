/*
 * Wraps net::Fetch for requests to the vendor server. Each path is appended to VendorURL(), the
 * request's limits, body, sink and redirect policy are copied over, and the reply is reduced to
 * status, body and a cut flag. VendorGetBody adds the rule that only an uncut 200 answer counts,
 * turning other statuses into errStatus texts built from reasonPhrase. PictureType recognises the
 * three accepted image types by their leading bytes.
 */
#include "web/vendor.h"

#include "core/paths.h"
#include "net/http.h"

namespace panel::web {
namespace {

// Go's http.StatusText for the codes a web server answers with.
const char* reasonPhrase(long code) {
  // Codes not listed yield nullptr, which errStatus replaces by the bare number.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace

std::string VendorURL() { return paths::VendorURL(); }

bool VendorConfigured() {
  std::string u = VendorURL();
  // A plain substring search over the whole URL, not only its host.
  return !u.empty() && u.find("example.com") == std::string::npos;
}

Error errStatus(long status) {
  const char* phrase = reasonPhrase(status);
  // Example: 404 gives "HTTP Not Found", an unlisted 599 gives "HTTP 599".
  return Error(phrase ? std::string("HTTP ") + phrase : "HTTP " + std::to_string(status));
}

Result<VendorReply> VendorFetch(const VendorRequest& r) {
  net::Request q;
  q.url = VendorURL() + r.path;
  q.method = r.method;
  q.body = r.body;
  // Content-Type is sent only when a body is present.
  if (r.body) q.headers.push_back("Content-Type: application/json");
  q.timeout_ms = r.timeout_ms;
  q.max_bytes = r.max_bytes;
  q.redirects = r.follow_redirects ? net::Redirects::kAny : net::Redirects::kNone;
  // Nothing but what the request names goes to the vendor.
  q.user_agent = false;
  q.sink = r.sink;
  auto rep = net::Fetch(q);
  if (!rep) return std::unexpected(rep.error());
  // The transport's truncated flag becomes cut; with a sink the body here stays empty.
  return VendorReply{rep->status, std::move(rep->body), rep->truncated};
}

Result<std::string> VendorGetBody(std::string_view path, long timeout_ms) {
  VendorRequest r;
  r.path = std::string(path);
  r.timeout_ms = timeout_ms;
  auto rep = VendorFetch(r);
  if (!rep) return std::unexpected(rep.error());
  // The status is checked before the cut flag, so a large error answer reports its status, not its
  // size.
  if (rep->status != 200) return std::unexpected(errStatus(rep->status));
  // A cut answer is not the vendor's document, whatever its first bytes say.
  if (rep->cut) return Fail(ErrorKind::Unavailable, "Antwort größer als 4 MiB");
  return std::move(rep->body);
}

std::string PictureType(std::string_view b) {
  // The image rows of the standard's table; none of them skips leading
  // white space, and no earlier row (HTML, PDF, PostScript, BOMs) can match
  // bytes that start like these.
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "image/png";
  // Needs 14 bytes: "RIFF" at offset 0 and "WEBPVP" at offset 8; bytes 4 to 7 are not looked at.
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

}  // namespace panel::web
