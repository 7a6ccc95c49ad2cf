/*
 * Implements outbound HTTP(S) on libcurl: every request gets a fresh easy handle, configured by
 * setCommon and attached to one process-wide share handle that caches name lookups and TLS
 * sessions. Fetch builds the header list, checks the rules for unchecked certificates, runs the
 * transfer and turns libcurl codes into Go-style error texts. Answer bodies flow through onBody,
 * which either keeps them in the reply or passes them to the request's sink and ends the transfer
 * at the byte cap. Requests with own_certificate skip the share and route every socket through
 * openLocal, which refuses any address that is not this machine's.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/goutil.h"
#include "core/identity.h"
#include "net/curl_easy.h"

namespace panel::net {

// std::call_once treats a throwing call as not done, so a failed set-up is attempted again on the
// next call.
void detail::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

detail::Easy detail::NewEasy() {
  GlobalInit();
  Easy e(curl_easy_init());
  if (!e) throw std::runtime_error("curl_easy_init failed");
  return e;
}

namespace {

using detail::GlobalInit;
using detail::NewEasy;
using easy = detail::Easy;

}  // namespace

std::string UserAgent() { return std::string(Slug) + "/" + Version + " (" + BuildContact() + ")"; }

// Parsed with libcurl's own URL parser, so the scheme and host seen here match what the transfer
// will use.
bool SchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  GlobalInit();
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* s = nullptr;
  char* h = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  // The outputs are written only when both parts were read.
  if (ok) {
    *scheme = go::ToLower(s);
    *host = go::ToLower(h);
  }
  curl_free(s);
  curl_free(h);
  curl_url_cleanup(u);
  return ok;
}

bool LoopbackHost(std::string host) {
  if (host == "localhost") return true;
  // The size check keeps "[]" as it is; "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// The options every request shares, set in this one place.
void setCommon(CURL* c, const std::string& url, long timeout_ms, char* errbuf, CURLSH* share, Redirects redirects,
               bool user_agent) {
  // Emptied first so TransferText can tell whether libcurl wrote a message of its own.
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // kKeepHttps: a request that started on https never continues in the clear.
  bool https_only = redirects == Redirects::kHttpsOnly ||
                    (redirects == Redirects::kKeepHttps && go::HasPrefix(go::ToLower(url), "https://"));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  // With kNone a 3xx answer is returned as the reply instead of followed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, redirects == Redirects::kNone ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An empty string lets libcurl offer every encoding it can decode.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // The connect phase gets the same limit as the whole transfer, so only the total limit can end a
  // transfer that connects slowly.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
}


}  // namespace

namespace detail {

std::string TransferText(CURLcode rc, const char* errbuf) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Der Name des Servers konnte nicht aufgelöst werden – bitte DNS und Internetverbindung prüfen";
    case CURLE_COULDNT_CONNECT:
      return "Der Server nimmt keine Verbindung an";
    case CURLE_OPERATION_TIMEDOUT:
      return "Der Server hat nicht rechtzeitig geantwortet";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return "Die sichere Verbindung (TLS) zum Server ist fehlgeschlagen";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "Die Verbindung zum Server ist abgebrochen";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Zu viele Weiterleitungen";
    case CURLE_LOGIN_DENIED:
      return "Die Anmeldung am Server wurde abgelehnt";
    default:
      // For codes without a German sentence: libcurl's detailed message when it wrote one, else
      // its generic text for the code.
      return (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
}

}  // namespace detail

namespace {

// `Get "<url>": <detail>`: the text of a failed request without an answer.
std::string transportError(const std::string& url, CURLcode rc, const char* errbuf, std::string_view method) {
  std::string detail = detail::TransferText(rc, errbuf);
  // The method as Go writes it: "DELETE" becomes "Delete", and an empty method reads as "Get".
  std::string op = method.empty() ? "Get" : std::string(method.substr(0, 1)) + go::ToLower(method.substr(1));
  return op + " " + go::Quote(url) + ": " + detail;
}

}  // namespace

// Loopback needs no interface lookup; other literals are compared with each interface address of
// the same family.
bool ThisMachine(const std::string& host) {
  if (LoopbackHost(host)) return true;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  int family = inet_pton(AF_INET, h.c_str(), &v4) == 1    ? AF_INET
               : inet_pton(AF_INET6, h.c_str(), &v6) == 1 ? AF_INET6
                                                           : 0;
  // A name is never this machine here, since it is not resolved.
  if (family == 0) return false;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed the host is treated as not this machine.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop stops at the first match.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    else
      found = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6);
  }
  freeifaddrs(list);
  return found;
}

namespace {

// libcurl calls lock/unlock around every access to shared data; each kind of
// data has its own mutex.
class sharedClient {
 public:
  sharedClient() {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &sharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &sharedClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Only name lookups and TLS sessions are shared.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  sharedClient(const sharedClient&) = delete;
  CURLSH* get() { return share_; }

 private:
  // The modulo keeps the index inside mu_ whatever kind libcurl passes.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<sharedClient*>(p)->mu_[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<sharedClient*>(p)->mu_[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// Where an answer's body goes while libcurl delivers it: the reply's text
// or the request's sink, never more than max_bytes.
struct receiver {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  Reply* rep = nullptr;
  size_t got = 0;
  // Makes on_length run only once, before the first piece.
  bool started = false;  // the sink heard of the announced length
  bool stopped = false;  // the transfer was ended on purpose: cap reached or body not wanted
  std::optional<Error> sink_error;
};

// libcurl treats any return other than len as an error and ends the transfer with
// CURLE_WRITE_ERROR; stopped tells Fetch when that was intended.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<receiver*>(ud);
  size_t len = size * n;
  if (r->req->sink) {
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
    // With a sink, the body of a non-200 answer is never read: the transfer ends at its first
    // piece.
    if (status != 200) {
      r->stopped = true;
      return 0;
    }
    if (!r->started) {
      r->started = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // libcurl reports -1 when no length was announced, which reaches on_length as 0.
      if (r->req->on_length) r->req->on_length(announced > 0 ? static_cast<uint64_t>(announced) : 0);
    }
  }
  // Example: max_bytes 10, got 0 and a 100-byte piece give take 10, then truncated and a stop.
  // Download asks for its cap plus one so that the sink sees the first byte too many.
  size_t take = std::min(len, r->req->max_bytes - r->got);
  if (take > 0) {
    if (r->req->sink) {
      if (auto st = r->req->sink(std::string_view(p, take)); !st) {
        r->sink_error = st.error();
        return 0;
      }
    } else {
      r->rep->body.append(p, take);
    }
    r->got += take;
  }
  if (take < len) {
    r->rep->truncated = true;
    r->stopped = true;
    return 0;  // ends the transfer; what was read is still used
  }
  return len;
}

// A host that is no address literal: where it leads is known only once it
// is resolved.
bool isName(std::string host) {
  // The brackets of an IPv6 literal are stripped before it is parsed; the buffer is large enough
  // for either family.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) != 1 && inet_pton(AF_INET6, host.c_str(), &buf) != 1;
}

// Refuses, before it connects, every address that is not this machine's
// (the requests whose certificate is not checked).
curl_socket_t openLocal(void* ud, curlsocktype, curl_sockaddr* a) {
  // libcurl's record holds room for any address behind its sockaddr member.
  sockaddr_storage ss{};
  // At most sizeof ss bytes are copied, whatever length libcurl reports.
  std::memcpy(&ss, &a->addr, std::min<size_t>(a->addrlen, sizeof ss));
  char text[INET6_ADDRSTRLEN] = {0};
  const void* where = nullptr;
  if (a->family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
  if (a->family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
  // Setting the flag lets Fetch report the refusal in its own words instead of as a failed
  // connection.
  if (!where || !inet_ntop(a->family, where, text, sizeof text) || !ThisMachine(text)) {
    *static_cast<bool*>(ud) = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from leaking into child processes.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The process-wide share handle: name lookups and TLS sessions reused across
// requests and threads (connections are not shared; libcurl does not support
// that between concurrent threads). Never destroyed: requests may still run
// in detached threads at exit.
CURLSH* sharedCache() {
  static sharedClient* c = new sharedClient();
  return c->get();
}

}  // namespace

Result<Reply> Fetch(const Request& r) {
  std::unique_ptr<curl_slist, slistDeleter> headers;
  // The old head is released before the new one is stored, because curl_slist_append returns the
  // same head for a non-empty list and reset would otherwise free the list it just stored; when
  // the append fails, headers still owns the old list and frees it while the exception unwinds.
  auto add = [&headers](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (!l) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(l);
  };
  for (const auto& h : r.headers) {
    // A line break would start a header line of its own.
    if (h.find_first_of("\r\n") != std::string::npos) return Fail("ungültige Kopfzeile");
    add(h);
  }
  // An empty "Expect:" line removes the header libcurl would add to a request with a body.
  if (r.body) add("Expect:");
  Redirects redirects = r.redirects;
  CURLSH* share = sharedCache();
  if (r.own_certificate) {
    std::string scheme, host;
    // A name is allowed here because openLocal checks every address it resolves to before
    // connecting.
    if (!SchemeAndHost(r.url, &scheme, &host) || scheme != "https" || (!ThisMachine(host) && !isName(host)))
      return Fail("ungeprüftes Zertifikat nur für HTTPS auf diesem Rechner: " + r.url);
    // Neither redirects nor the shared TLS sessions are used for a connection whose certificate is
    // not checked.
    redirects = Redirects::kNone;
    share = nullptr;
  }

  char errbuf[CURL_ERROR_SIZE];
  Reply rep;
  easy handle = NewEasy();
  CURL* c = handle.get();
  // Holds pointers to r and rep, so it must not outlive this call.
  receiver rec{c, &r, &rep};
  bool elsewhere = false;
  setCommon(c, r.url, r.timeout_ms, errbuf, share, redirects, r.user_agent);
  if (r.own_certificate) {
    // Narrows setCommon's "http,https" to https alone.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openLocal);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &elsewhere);
    if (!r.pinned_key.empty()) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, r.pinned_key.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (r.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
  }
  // GET is libcurl's default and a body alone makes a POST; any other verb, or a POST without a
  // body, is set by name.
  if (r.method != "GET" && !(r.method == "POST" && r.body)) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rec);
  CURLcode rc = curl_easy_perform(c);
  // A sink error ends the transfer and is returned before libcurl's write error, which it caused.
  if (rec.sink_error) return std::unexpected(*rec.sink_error);
  if (elsewhere) return Fail("ungeprüftes Zertifikat nur für HTTPS auf diesem Rechner: " + r.url);
  // A write error after an intended stop (cap reached or non-200 body skipped) is no failure: the
  // reply holds what was read.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && rec.stopped))
    return Fail(ErrorKind::Unavailable, transportError(r.url, rc, errbuf, r.method));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &rep.status);
  return rep;
}

// Uses Request's defaults for everything else: kKeepHttps redirects, the user agent, no sink and
// the shared cache.
Result<Reply> Get(const std::string& url, const GetOptions& opt) {
  Request r;
  r.url = url;
  r.timeout_ms = opt.timeout_ms;
  r.max_bytes = opt.max_bytes;
  r.headers = opt.headers;
  return Fetch(r);
}

}  // namespace panel::net
