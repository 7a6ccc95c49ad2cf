#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/goutil.h"
#include "core/identity.h"

namespace panel::net {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

std::string UserAgent() { return std::string(Slug) + "/" + Version + " (" + BuildContact() + ")"; }

bool SchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  GlobalInit();
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* s = nullptr;
  char* h = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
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
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Easy NewGet(const std::string& url, long timeout_ms, char* errbuf, CURLSH* share, bool https_only_redirects) {
  GlobalInit();
  Easy e(curl_easy_init());
  if (!e) throw std::runtime_error("curl_easy_init failed");
  CURL* c = e.get();
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that started on https never continues in the clear.
  bool https_only = https_only_redirects || go::HasPrefix(go::ToLower(url), "https://");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
  return e;
}

std::string TransportError(const std::string& url, CURLcode rc, const char* errbuf) {
  std::string detail = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return "Get " + go::Quote(url) + ": " + detail;
}

namespace {

// libcurl calls lock/unlock around every access to shared data; each kind of
// data has its own mutex.
class SharedClient {
 public:
  SharedClient() {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedClient(const SharedClient&) = delete;
  CURLSH* get() { return share_; }

 private:
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<SharedClient*>(p)->mu_[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<SharedClient*>(p)->mu_[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

struct capped {
  std::string body;
  size_t max = 0;
  bool full = false;
};

size_t collect(char* p, size_t size, size_t n, void* ud) {
  auto* c = static_cast<capped*>(ud);
  size_t len = size * n;
  size_t room = c->max - c->body.size();
  if (len > room) {
    c->body.append(p, room);
    c->full = true;
    return 0;  // stops the transfer; what was read is still used
  }
  c->body.append(p, len);
  return len;
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

CURLSH* SharedCache() {
  // Never destroyed: requests may still run in detached threads at exit.
  static SharedClient* c = new SharedClient();
  return c->get();
}

Result<Reply> Get(const std::string& url, const GetOptions& opt) {
  std::unique_ptr<curl_slist, slistDeleter> headers;
  for (const auto& h : opt.headers) {
    // A line break would start a header line of its own.
    if (h.find_first_of("\r\n") != std::string::npos) return Fail("ungültige Kopfzeile");
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (!l) throw std::bad_alloc();
    headers.release();
    headers.reset(l);
  }
  char errbuf[CURL_ERROR_SIZE];
  capped answer;
  answer.max = opt.max_bytes;
  auto easy = NewGet(url, opt.timeout_ms, errbuf, SharedCache());
  if (headers) curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(easy.get());
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.full))
    return Fail(ErrorKind::Unavailable, TransportError(url, rc, errbuf));
  Reply r;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(answer.body);
  r.truncated = answer.full;
  return r;
}

}  // namespace panel::net
