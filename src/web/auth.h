#pragma once
// Login, logout and the session check. A session token lives only in the
// browser's cookie; the store keeps the SHA-256 of it, so the state file and
// its backups hold no usable session.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timeutil.h"
#include "store/store.h"
#include "web/http.h"

namespace panel::web {

class Server;

inline constexpr std::chrono::hours kSessionTTL{12};
inline constexpr int kSessionMaxAge = 43200;  // seconds, the cookie's Max-Age
inline constexpr size_t kTokenBytes = 32;
inline constexpr int kFreeFailures = 4;                // failures before the first lock-out
inline constexpr std::chrono::minutes kLockStep{2};    // lock-out per failure past kFreeFailures
inline constexpr const char* kPanelHeader = "X-Requested-With";
inline constexpr const char* kPanelHeaderValue = "panel";

std::string SessionCookieName();               // "redazedivu_session"
std::string SessionKey(std::string_view token);  // SHA-256, 64 lowercase hex digits
// Set-Cookie values for a new session and for logging out.
std::string SessionCookie(std::string_view token);
std::string ExpiredSessionCookie();

// The user name the session check attached to the request, "" without one.
std::string CurrentUser(const Request& r);

// The host part of the peer address, or the address as a whole.
std::string ClientKey(const Request& r);

// A client's failures are forgotten this long after its last failure or
// the end of its lock-out, whichever is later: long enough that a client
// trying again after each lock-out keeps climbing, short enough that the map
// does not keep every address that ever mistyped.
inline constexpr std::chrono::hours kLimiterMemory{24};
// At most this many clients are remembered (about 100 bytes each); past it,
// forgotten entries are swept and then the one idle longest is dropped.
inline constexpr size_t kLimiterMaxClients = 100000;

// Every program on this machine connects from loopback (a game server's
// plugin as well as an administrator's SSH tunnel) and may pick any of the
// 16 million 127/8 addresses: all of loopback is one client, whose lock-out
// never grows past this, so the administrator gets in again at most this
// long after the guessing stopped.
inline constexpr std::chrono::minutes kLoopbackMaxLock{5};
// Failed logins the whole panel takes per minute, whatever the addresses: a
// guesser with many addresses gets no more than this. Past it every login
// waits for the next place (a few seconds), and a minute after the guessing
// stopped the budget is whole again.
inline constexpr int kPanelFailuresPerMinute = 20;

// Failed logins per client with growing lock-outs: the fifth failure locks
// the client out for 2 minutes, each further one for 2 minutes more (all of
// loopback at most kLoopbackMaxLock). A successful login clears a client's
// count; kLimiterMemory after its last failure or lock-out the client is
// forgotten. Clients are keyed by ClientAddressKey, so an IPv6 client counts
// by its /64 and loopback as one. Over all clients, kPanelFailuresPerMinute
// failures per minute at most. Held in memory only.
class LoginLimiter {
 public:
  explicit LoginLimiter(Clock clock = SystemClock());
  // The remaining lock-out of the client, if it is locked out now.
  std::optional<std::chrono::nanoseconds> Locked(const std::string& client);
  // The start of a password check: refused with the time to wait when the
  // client is locked out or the panel's budget is spent; otherwise the
  // attempt counts as a failure at once (so attempts running side by side
  // cannot pass the limits) until Success takes it back.
  std::optional<std::chrono::nanoseconds> Begin(const std::string& client);
  void Failure(const std::string& client);
  void Success(const std::string& client);
  size_t Size();  // clients remembered, for tests

 private:
  struct attempts {
    int count = 0;
    Time until;  // locked out before this time
    Time last;   // the last failure
  };
  // The moment after which the entry is forgotten.
  static Time forgetAt(const attempts& a);
  void sweep(Time now);                                   // with mu_ held
  void fail(const std::string& key, Time now);            // with mu_ held
  std::optional<std::chrono::nanoseconds> lockedFor(const std::string& key, Time now);  // with mu_ held
  void refill(Time now);                                  // with mu_ held

  Clock clock_;
  std::mutex mu_;  // guards m_, swept_ and the budget only; never held while calling out
  std::map<std::string, attempts> m_;
  Time swept_;
  double budget_;  // failures the panel still takes now
  Time refilled_;
};

// Logins waiting for or in password hashing at one time. Hashing takes about
// 80 ms of a core and blocks a worker thread meanwhile; beyond this many, a
// login is answered at once with 503 and kBusyLoginText instead of taking
// every worker of the panel. Four workers serve the panel, so at least one
// stays free for other requests.
inline constexpr int kMaxHashingLogins = 3;
inline constexpr const char* kBusyLoginText = "Zu viele gleichzeitige Anmeldungen – bitte gleich noch einmal versuchen";

// "Zu viele Fehlversuche – bitte in 1m59s erneut versuchen"
std::string LockoutText(std::chrono::nanoseconds remaining);

// Checks name's password against a copy of its user record, hashing on the
// password threads outside the store lock; gives the record it matched. An
// unknown name costs as long as a wrong password.
std::optional<store::User> CheckUserPassword(Server& s, const std::string& name, const std::string& password);

// PBKDF2 of password on the password threads (lower priority, no lock held).
Result<std::string> HashOffLock(std::string_view password, std::string_view salt, int64_t iter);

// Adds POST /api/login, POST /api/logout and GET /api/me.
void AddAuthRoutes(Server& s, Router& r);

}  // namespace panel::web
