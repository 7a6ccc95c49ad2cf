#include "web/auth.h"

#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/random.h"
#include "store/store.h"
#include "web/api.h"
#include "web/compress.h"
#include "web/server.h"

namespace panel::web {

std::string SessionCookieName() { return std::string(Slug) + "_session"; }

std::string SessionKey(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return HexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string SessionCookie(std::string_view token) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict", SessionCookieName(), token,
                     kSessionMaxAge);
}

std::string ExpiredSessionCookie() { return SessionCookieName() + "=; Path=/; Max-Age=0; HttpOnly; Secure"; }

std::string CurrentUser(const Request& r) { return r.user; }

std::string ClientKey(const Request& r) {
  auto hp = go::SplitHostPort(r.remote);
  return hp ? hp->host : r.remote;
}

// ---- limiter ----------------------------------------------------------------

LoginLimiter::LoginLimiter(Clock clock)
    : clock_(std::move(clock)), budget_(kPanelFailuresPerMinute), refilled_(clock_()) {}

void LoginLimiter::refill(Time now) {
  double minutes = std::chrono::duration<double, std::ratio<60>>(now.Sub(refilled_)).count();
  if (minutes > 0) budget_ = std::min<double>(kPanelFailuresPerMinute, budget_ + minutes * kPanelFailuresPerMinute);
  refilled_ = now;
}

std::optional<std::chrono::nanoseconds> LoginLimiter::lockedFor(const std::string& key, Time now) {
  std::optional<std::chrono::nanoseconds> left;
  auto it = m_.find(key);
  if (it != m_.end() && it->second.until.After(now)) left = it->second.until.Sub(now);
  refill(now);
  if (budget_ < 1 - 1e-9) {  // the tolerance absorbs the rounding of the refill
    auto wait = std::chrono::ceil<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::ratio<60>>((1 - budget_) / kPanelFailuresPerMinute));
    if (!left || *left < wait) left = wait;
  }
  return left;
}

std::optional<std::chrono::nanoseconds> LoginLimiter::Locked(const std::string& client) {
  Time now = clock_();
  std::string key = ClientAddressKey(client);
  std::lock_guard lk(mu_);
  return lockedFor(key, now);
}

std::optional<std::chrono::nanoseconds> LoginLimiter::Begin(const std::string& client) {
  Time now = clock_();
  std::string key = ClientAddressKey(client);
  std::lock_guard lk(mu_);
  if (auto left = lockedFor(key, now)) return left;
  fail(key, now);
  return std::nullopt;
}

Time LoginLimiter::forgetAt(const attempts& a) {
  return (a.until.After(a.last) ? a.until : a.last).Add(kLimiterMemory);
}

void LoginLimiter::sweep(Time now) {
  swept_ = now;
  std::erase_if(m_, [&](const auto& kv) { return !forgetAt(kv.second).After(now); });
  if (m_.size() < kLimiterMaxClients) return;
  auto oldest = m_.begin();
  for (auto it = m_.begin(); it != m_.end(); ++it) {
    if (forgetAt(it->second).Before(forgetAt(oldest->second))) oldest = it;
  }
  m_.erase(oldest);
}

void LoginLimiter::fail(const std::string& key, Time now) {
  refill(now);
  budget_ = std::max(0.0, budget_ - 1);
  // Forgotten entries go at least every ten minutes, and whenever a new
  // client would pass the cap.
  if (now.Sub(swept_) > std::chrono::minutes(10) || (m_.size() >= kLimiterMaxClients && !m_.contains(key))) {
    sweep(now);
  }
  auto& a = m_[key];
  if (!forgetAt(a).After(now)) a = attempts{};  // forgotten but not yet swept
  ++a.count;
  a.last = now;
  if (a.count > kFreeFailures) {
    std::chrono::nanoseconds lock = (a.count - kFreeFailures) * kLockStep;
    if (key == kLoopbackKey) lock = std::min<std::chrono::nanoseconds>(lock, kLoopbackMaxLock);
    a.until = now.Add(lock);
  }
}

void LoginLimiter::Failure(const std::string& client) {
  Time now = clock_();
  std::string key = ClientAddressKey(client);
  std::lock_guard lk(mu_);
  fail(key, now);
}

void LoginLimiter::Success(const std::string& client) {
  std::string key = ClientAddressKey(client);
  std::lock_guard lk(mu_);
  m_.erase(key);
  // The attempt Begin counted was no failure.
  budget_ = std::min<double>(kPanelFailuresPerMinute, budget_ + 1);
}

size_t LoginLimiter::Size() {
  std::lock_guard lk(mu_);
  return m_.size();
}

std::string LockoutText(std::chrono::nanoseconds remaining) {
  // whole seconds, halves rounded away from zero
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining + std::chrono::milliseconds(500));
  return "Zu viele Fehlversuche – bitte in " + DurationString(secs) + " erneut versuchen";
}

// ---- session check ----------------------------------------------------------

std::string Server::SessionUser(const std::string& key) {
  Time now = Now();
  std::string user;
  Store().View([&](const store::Data& d) {
    auto it = d.Sessions.find(key);
    if (it == d.Sessions.end() || !it->second.Expires.After(now)) return;
    // A session counts only while its user exists.
    for (const auto& u : d.Users) {
      if (u.Name == it->second.User) {
        user = u.Name;
        break;
      }
    }
  });
  return user;
}

bool Server::CheckAccess(Request& r, Response& w) {
  if (r.method != "GET" && r.Header(kPanelHeader) != kPanelHeaderValue) {
    WriteError(w, 403, "Anfrage abgelehnt");
    return false;
  }
  std::string token = r.Cookie(SessionCookieName());
  if (token.empty()) {
    WriteError(w, 401, "nicht angemeldet");
    return false;
  }
  std::string user = SessionUser(SessionKey(token));
  if (user.empty()) {
    WriteError(w, 401, "Sitzung abgelaufen");
    return false;
  }
  r.user = std::move(user);
  return true;
}

// JSON replies of every route behind the session check go out compressed
// to browsers that take gzip (CompressReply).
Handler Server::Auth(Handler h) {
  return Guarded{Admit(), [h = std::move(h)](Request& r, Response& w) {
                   h(r, w);
                   CompressReply(r, w);
                 }};
}

AccessCheck Server::Admit() {
  return [this](Request& r, Response& w) { return CheckAccess(r, w); };
}

// ---- routes -----------------------------------------------------------------

namespace {

struct loginReq {
  std::string User, Password;
  template <class V>
  void json(V& v) {
    v("user", User);
    v("password", Password);
  }
};

struct userReply {
  std::string User;
  template <class V>
  void json(V& v) {
    v("user", User);
  }
};

// The logged-in user and the server's time zone, in which the browser shows
// every time of the server.
struct meReply {
  std::string User, TimeZone;
  template <class V>
  void json(V& v) {
    v("user", User);
    v("timezone", TimeZone);
  }
};

// Password hashing runs on a few threads of their own with a lower CPU
// priority: a burst of logins then costs the logins time, not the requests
// that are served meanwhile on the same cores.
class hasher {
 public:
  static hasher& get() {
    static hasher* h = new hasher();  // lives for the process
    return *h;
  }
  Result<std::string> hash(std::string_view password, std::string_view salt, int64_t iter) {
    std::packaged_task<Result<std::string>()> task(
        [&] { return store::HashPassword(password, salt, iter); });
    auto done = task.get_future();
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  hasher() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kHashThreads);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }
  void run() {
    // per-thread on Linux; failing leaves the normal priority
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHashNice);
    for (;;) {
      std::packaged_task<Result<std::string>()> t;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !q_.empty(); });
        t = std::move(q_.front());
        q_.pop_front();
      }
      t();
    }
  }
  static constexpr unsigned kHashThreads = 4;
  static constexpr int kHashNice = 10;
  std::mutex mu_;  // guards q_
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<std::string>()>> q_;
};

// Checks the password against a copy of the user record, hashing outside the
// store lock so that sessions checks and other requests are not held up by a
// login. Returns the record the password matched.
std::optional<store::User> checkPassword(Server& s, const std::string& name, const std::string& password) {
  std::optional<store::User> u;
  s.Store().View([&](const store::Data& d) {
    for (const auto& x : d.Users)
      if (x.Name == name) {
        u = x;
        break;
      }
  });
  auto onPool = [](std::string_view pw, std::string_view salt, int64_t iter) {
    return hasher::get().hash(pw, salt, iter);
  };
  if (!store::PasswordMatches(u ? &*u : nullptr, password, onPool)) return std::nullopt;
  return u;
}

bool sameCredentials(const store::User& a, const store::User& b) {
  return a.Hash == b.Hash && a.Salt == b.Salt && a.Iter == b.Iter;
}

// One of the kMaxHashingLogins places for a login that hashes a password.
class hashingSlot {
 public:
  hashingSlot() : held_(inUse().fetch_add(1) < kMaxHashingLogins) {
    if (!held_) inUse().fetch_sub(1);
  }
  ~hashingSlot() {
    if (held_) inUse().fetch_sub(1);
  }
  hashingSlot(const hashingSlot&) = delete;
  hashingSlot& operator=(const hashingSlot&) = delete;
  bool held() const { return held_; }

 private:
  static std::atomic<int>& inUse() {
    static std::atomic<int> n{0};
    return n;
  }
  bool held_;
};

void login(Server& s, Request& r, Response& w) {
  if (r.Header(kPanelHeader) != kPanelHeaderValue) return WriteError(w, 403, "Anfrage abgelehnt");
  std::string client = ClientKey(r);
  if (auto left = s.Limiter().Locked(client)) return WriteError(w, 429, LockoutText(*left));
  loginReq in;
  if (!ReadJSON(r, in)) return WriteError(w, 400, kBadRequest);
  hashingSlot slot;
  if (!slot.held()) {
    w.Set("Retry-After", "1");
    return WriteError(w, 503, kBusyLoginText);
  }
  auto token = RandomBytes(kTokenBytes);
  if (!token) return WriteError(w, 500, token.error().text);
  std::string tok = HexLower(*token);
  // From here the attempt counts as a failure until it succeeds, so logins
  // side by side get no more guesses than logins one after another.
  if (auto left = s.Limiter().Begin(client)) return WriteError(w, 429, LockoutText(*left));

  // The record is read and hashed outside the lock, then committed under it
  // only if the password did not change in between; a changed record is
  // checked again against its new state.
  bool ok = false;
  for (int round = 0; round < 3 && !ok; ++round) {
    auto u = checkPassword(s, in.User, in.Password);
    if (!u) break;
    bool changed = false;
    auto st = s.Store().Update([&](store::Data& d) -> Status {
      const store::User* cur = nullptr;
      for (const auto& x : d.Users)
        if (x.Name == in.User) {
          cur = &x;
          break;
        }
      if (!cur || !sameCredentials(*cur, *u)) {
        changed = true;
        return panel::Fail("changed");
      }
      d.Sessions[SessionKey(tok)] = store::Session{in.User, s.Now().Add(kSessionTTL)};
      d.Log(in.User, "Anmeldung von " + client);
      return {};
    });
    if (st) ok = true;
    else if (!changed) return WriteError(w, 500, st.error().text);
  }
  if (!ok) return WriteError(w, 401, "Benutzername oder Passwort falsch");
  s.Limiter().Success(client);
  w.Add("Set-Cookie", SessionCookie(tok));
  WriteJSON(w, 200, userReply{in.User});
}

void logout(Server& s, Request& r, Response& w) {
  std::string token = r.Cookie(SessionCookieName());
  if (!token.empty()) {
    std::string key = SessionKey(token);
    bool known = false;
    s.Store().View([&](const store::Data& d) { known = d.Sessions.contains(key); });
    // A token the store does not know changes nothing and writes nothing, so
    // a flood of made-up logouts costs no disk writes.
    if (known) {
      (void)s.Store().Update([&](store::Data& d) -> Status {
        if (d.Sessions.erase(key) == 0) return panel::Fail("Sitzung schon beendet");  // nothing to write
        return {};
      });
    }
  }
  w.Add("Set-Cookie", ExpiredSessionCookie());
  WriteJSON(w, 200, OkReply{});
}

}  // namespace

std::optional<store::User> CheckUserPassword(Server& s, const std::string& name, const std::string& password) {
  return checkPassword(s, name, password);
}

Result<std::string> HashOffLock(std::string_view password, std::string_view salt, int64_t iter) {
  return hasher::get().hash(password, salt, iter);
}

void AddAuthRoutes(Server& s, Router& r) {
  BodyRule small;
  small.limit = kSmallBodyLimit;
  r.Handle("POST /api/login", [&s](Request& q, Response& w) { login(s, q, w); }, Exec::Pool, small);
  r.Handle("POST /api/logout", [&s](Request& q, Response& w) { logout(s, q, w); }, Exec::Pool, small);
  r.Handle("GET /api/me", s.Auth([](Request& q, Response& w) { WriteJSON(w, 200, meReply{CurrentUser(q), ServerTimeZone()}); }),
           Exec::Inline);
}

}  // namespace panel::web
