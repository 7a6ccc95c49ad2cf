#include "web/vendor.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "core/identity.h"
#include "core/paths.h"

namespace panel::web {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: the reply's text or the request's sink, and how much
// of it has arrived.
struct bodySink {
  VendorReply& rep;
  const VendorRequest& req;
  size_t got = 0;
  bool put(const char* p, size_t n) {
    got += n;
    if (req.sink) return req.sink(std::string_view(p, n));
    rep.body.append(p, n);
    return true;
  }
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<bodySink*>(ud);
  size_t len = size * n;
  size_t room = s->req.max_bytes - s->got;
  if (len > room) {
    s->put(p, room);
    s->rep.cut = true;
    return 0;  // stop reading: the rest is not wanted
  }
  return s->put(p, len) ? len : 0;
}

// Go's http.StatusText for the codes a web server answers with.
const char* reasonPhrase(long code) {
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
  return !u.empty() && u.find("example.com") == std::string::npos;
}

Error errStatus(long status) {
  const char* phrase = reasonPhrase(status);
  return Error(phrase ? std::string("HTTP ") + phrase : "HTTP " + std::to_string(status));
}

Result<VendorReply> VendorFetch(const VendorRequest& r) {
  globalInit();
  const std::string url = VendorURL() + r.path;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("interner Fehler: libcurl");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  VendorReply rep;
  bodySink sink{rep, r};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (r.body) {
    // no "Expect: 100-continue" for larger bodies: one request, one answer
    for (const char* h : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* l = curl_slist_append(headers.get(), h);
      if (l) {
        (void)headers.release();
        headers.reset(l);
      }
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
  }
  if (r.method != "GET" && !(r.method == "POST" && r.body)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &rep.status);
  if (rc == CURLE_WRITE_ERROR && rep.cut) return rep;  // stopped on purpose at the limit
  if (rc != CURLE_OK) {
    // Go's wording: the method in title case, the quoted address, the cause.
    std::string verb = r.method == "GET" ? "Get" : r.method == "POST" ? "Post" : r.method;
    return Fail(verb + " \"" + url + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  return rep;
}

Result<std::string> VendorGetBody(std::string_view path, long timeout_ms) {
  VendorRequest r;
  r.path = std::string(path);
  r.timeout_ms = timeout_ms;
  auto rep = VendorFetch(r);
  if (!rep) return std::unexpected(rep.error());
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
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

}  // namespace panel::web
