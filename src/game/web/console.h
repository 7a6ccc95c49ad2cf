#pragma once
// The live console: GET /api/game/servers/{id}/console streams the server's
// new log lines to the browser as Server-Sent Events.
//
// The panel's user cannot read a game user's log; the agent follows it
// (gs.log.follow, inotify on the opened folder) and streams events to the
// panel. The panel holds one agent stream per followed server (a feed) and
// hands every event to all of that server's viewers, so fifty open consoles
// on one server cost the agent one follower. A feed keeps its recent events
// (kConsoleRingBytes) under ids "<epoch>-<seq>": a browser that reconnects
// with Last-Event-ID gets what it missed, or the whole recent log as a reset
// when the feed was made anew meanwhile.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "web/http.h"
#include "web/server.h"

namespace panel::game::web {

// Streams one session may hold at once (a browser keeps at most six
// connections to the panel; each console holds one); one more is refused
// with 429 instead of taking the browser's last connections.
inline constexpr int kConsoleStreamsPerSession = 4;
// Streams of the whole panel at once; one more is refused with 503.
inline constexpr int kConsoleStreams = 100;
// Recent events a feed keeps for new viewers and reconnects.
inline constexpr std::size_t kConsoleRingBytes = 256 << 10;
// A comment goes to every stream this often, so dead connections are found
// and proxies keep them open.
inline constexpr std::chrono::seconds kConsolePing{15};
// A feed without viewers keeps its agent stream this long, so a reload or a
// short drop resumes without a gap.
inline constexpr std::chrono::seconds kConsoleLinger{30};
// Sessions are checked this often: a stream ends within this time after its
// session ended (logout, expiry, password change).
inline constexpr std::chrono::milliseconds kConsoleTick{1000};
// A reconnect to the agent after its stream broke waits this long.
inline constexpr std::chrono::milliseconds kConsoleRetry{2000};

inline constexpr const char* kConsoleSessionFull =
    "Zu viele offene Konsolen in dieser Sitzung – bitte andere Konsolen-Fenster schließen";
inline constexpr const char* kConsoleFull = "Zu viele offene Konsolen im Panel – bitte später erneut versuchen";

class ConsoleHub {
 public:
  // Starts the thread that checks sessions, sends keep-alives and ends idle
  // feeds; the hub lives as long as the panel.
  explicit ConsoleHub(panel::web::Server& s);
  ~ConsoleHub();
  ConsoleHub(const ConsoleHub&) = delete;
  ConsoleHub& operator=(const ConsoleHub&) = delete;

  // The route's handler (behind the session check): 404 for an unknown
  // server, 429/503 past the caps, else a stream.
  void Open(panel::web::Request& r, panel::web::Response& w);

  // Streams and feeds held now (tests, benchmark).
  int Streams();
  int Feeds();

 private:
  struct impl;
  std::shared_ptr<impl> p_;
};

// Adds GET /api/game/servers/{id}/console.
void AddConsoleRoutes(panel::web::Server& s, panel::web::Router& r);

}  // namespace panel::game::web
