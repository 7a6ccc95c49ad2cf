/*
 * Keeps one agent log stream per server (a feed), each with its own reader thread, a byte-bounded
 * ring of recent events and a list of viewers. Open checks the server and the caps, creates the
 * feed and its reader if needed, and returns an SSE response whose stream callback later attaches
 * the sink. The reader turns each agent line into an event, keeps it in the ring and broadcasts
 * it; attach replays what a reconnect missed or sends a snapshot. A ticker thread sweeps dead
 * viewers, ends streams of ended sessions, sends pings and stops feeds idle past kConsoleLinger.
 * All of this state sits under one mutex, which is released around session lookups and thread
 * joins.
 */
#include "game/web/console.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/records.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "game/agent/records.h"
#include "web/api.h"
#include "web/auth.h"

namespace panel::game::web {

using panel::web::Request;
using panel::web::Response;
using panel::web::StreamSink;
using panel::web::WriteError;
using steady = std::chrono::steady_clock;

namespace {

// A pending stream (its header not yet out) is forgotten after this.
constexpr std::chrono::seconds kPendingTimeout{10};
// A Last-Event-ID header longer than this is dropped, as if the browser had sent none.
constexpr std::size_t kMaxEventID = 64;

// Payload of "status" and "end" events; an empty error means the agent's stream works again.
struct statusData {
  std::string Error;
  template <class V>
  void json(V& v) {
    v("error", Error);
  }
};

// Builds one SSE frame. The id line is left out when id is empty, so status frames do not change
// the browser's last event id. The event line is left out for the default type "message".
std::string sseMessage(std::string_view event, std::string_view id, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 48);
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  if (event != "message") out.append("event: ").append(event).append("\n");
  // data is one line of JSON: line feeds inside texts are escaped
  out.append("data: ").append(data).append("\n\n");
  return out;
}

// Twelve hex characters from six random bytes. If RandomBytes fails, the steady clock's count is
// hexed as decimal text and cut to 12 characters. A new feed gets a new epoch, so ids from an
// earlier feed do not match.
std::string newEpoch() {
  auto b = RandomBytes(6);
  static const char* hex = "0123456789abcdef";
  std::string out;
  std::string raw = b ? *b : std::to_string(steady::now().time_since_epoch().count());
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out.substr(0, 12);
}

}  // namespace

struct ConsoleHub::impl : std::enable_shared_from_this<ConsoleHub::impl> {
  // seq counts this feed's kept events from 1; ring entries are in rising seq.
  struct event {
    uint64_t seq;
    bool reset;
    std::string data;  // the LogEvent as JSON
    std::size_t text_size;
  };
  // A viewer is counted from Open on; opened lets sweep drop it when its header never goes out
  // within kPendingTimeout.
  struct viewer {
    std::shared_ptr<StreamSink> sink;  // null until the header is out
    std::string key;                   // the session's key
    steady::time_point opened;
  };
  // bytes is the sum of data sizes in ring. stop ends the reader thread. idle_since is the last
  // sweep that saw a viewer.
  struct feed {
    std::string id, epoch;
    uint64_t seq = 0;
    std::deque<event> ring;
    std::size_t bytes = 0;
    std::string status;  // the agent's error while its stream is down
    std::vector<std::shared_ptr<viewer>> viewers;
    steady::time_point idle_since = steady::now();
    std::atomic<bool> stop{false};
    std::thread reader;
  };

  explicit impl(panel::web::Server& s) : srv(s) {}

  panel::web::Server& srv;
  std::mutex mu;  // guards feeds and everything in them; never held while calling the agent or the store
  std::map<std::string, std::shared_ptr<feed>> feeds;
  // Set once by shutdown; Open refuses with 503 afterwards.
  bool down = false;
  std::condition_variable cv;  // wakes the tick thread when shutting down
  std::thread ticker;

  // For example "a1b2c3d4e5f6-42".
  std::string eventID(const feed& f, uint64_t seq) { return f.epoch + "-" + std::to_string(seq); }

  // Sends to every viewer whose header is out; with mu held.
  void broadcast(feed& f, const std::string& msg) {
    for (auto& v : f.viewers) {
      if (v->sink) v->sink->Send(msg);
    }
  }

  // Adds an event from the agent; with mu held.
  void addEvent(feed& f, const std::string& line) {
    panel::game::agent::LogEvent e;
    // A line that does not parse, or an empty event that is not a reset, takes no sequence number.
    if (!json::Unmarshal(line, e)) return;
    if (!e.Reset && e.Text.empty()) return;
    event ev{++f.seq, e.Reset, json::Marshal(e), e.Text.size()};
    // A reset empties the ring, so later replays and snapshots start from it.
    if (ev.reset) {
      f.ring.clear();
      f.bytes = 0;
    }
    f.bytes += ev.data.size();
    f.ring.push_back(ev);
    // The oldest events go while the ring is over kConsoleRingBytes, but the newest is always
    // kept, even when it alone exceeds the bound.
    while (f.ring.size() > 1 && f.bytes > kConsoleRingBytes) {
      f.bytes -= f.ring.front().data.size();
      f.ring.pop_front();
    }
    broadcast(f, sseMessage("message", eventID(f, ev.seq), ev.data));
  }

  void setStatus(feed& f, const std::string& text) {
    // Only a change is broadcast; the same error reported again sends nothing.
    if (f.status == text) return;
    f.status = text;
    broadcast(f, sseMessage("status", "", json::Marshal(statusData{text})));
  }

  // The feed's recent log as one reset event.
  std::string snapshot(const feed& f) {
    panel::game::agent::LogEvent all;
    all.Reset = true;
    for (const auto& ev : f.ring) {
      panel::game::agent::LogEvent e;
      if (!json::Unmarshal(ev.data, e)) continue;
      if (e.Reset) all.Text.clear();
      if (!all.Text.empty() && !e.Text.empty()) all.Text.push_back('\n');
      all.Text += e.Text;
    }
    return sseMessage("message", eventID(f, f.seq), json::Marshal(all));
  }

  // The reader of one feed: the agent's stream, opened again after it broke.
  void read(std::shared_ptr<feed> f) {
    const std::string params = json::Marshal(panel::agent::IDParams{f->id});
    // Opens the agent stream again until stop is set. After a failed open it waits kConsoleRetry
    // in 100 ms steps, so a stop is seen within about 100 ms.
    while (!f->stop) {
      auto st = srv.Agent().OpenStream("gs.log.follow", params);
      if (!st) {
        {
          std::lock_guard lk(mu);
          setStatus(*f, st.error().text);
        }
        for (auto waited = std::chrono::milliseconds(0); waited < kConsoleRetry && !f->stop;
             waited += std::chrono::milliseconds(100)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      for (bool first = true; !f->stop;) {
        auto line = (*st)->Next(std::chrono::milliseconds(300));
        // An error from Next ends this stream, sets a status and reopens it. An empty value means
        // no line within 300 ms; the loop then checks stop again.
        if (!line) {
          std::lock_guard lk(mu);
          setStatus(*f, "Verbindung zum Agenten unterbrochen");
          break;
        }
        if (!*line) continue;
        std::lock_guard lk(mu);
        // The first line after an open clears the status a failure left behind.
        if (first) setStatus(*f, "");
        first = false;
        addEvent(*f, **line);
      }
    }
  }

  // Reserves a place for a viewer or says why not; with mu held.
  int admit(const std::string& key) {
    // Counts viewers on all feeds, pending ones included. The session cap is checked first, so a
    // session at 4 gets 429 even when the panel is full.
    int mine = 0, all = 0;
    for (auto& [id, f] : feeds) {
      for (auto& v : f->viewers) {
        ++all;
        if (v->key == key) ++mine;
      }
    }
    if (mine >= kConsoleStreamsPerSession) return 429;
    if (all >= kConsoleStreams) return 503;
    return 0;
  }

  // Drops viewers whose stream ended or never started; with mu held.
  void sweep() {
    auto now = steady::now();
    for (auto& [id, f] : feeds) {
      std::erase_if(f->viewers, [&](const std::shared_ptr<viewer>& v) {
        // A viewer with a sink goes once the sink is closed; a pending one goes after
        // kPendingTimeout.
        return v->sink ? v->sink->Closed() : now - v->opened > kPendingTimeout;
      });
      // Refreshed on each sweep while viewers remain, so the linger counts from the last sweep
      // that saw one.
      if (!f->viewers.empty()) f->idle_since = now;
    }
  }

  void attach(const std::shared_ptr<feed>& f, const std::shared_ptr<viewer>& v, std::shared_ptr<StreamSink> sink,
              const std::string& last) {
    std::lock_guard lk(mu);
    v->sink = std::move(sink);
    v->sink->Send("retry: 1000\n\n");
    if (!f->status.empty()) v->sink->Send(sseMessage("status", "", json::Marshal(statusData{f->status})));
    if (f->ring.empty()) return;  // the first event reaches every viewer
    // A reconnect of this feed whose next event is still kept: only what it missed.
    std::string prefix = f->epoch + "-";
    // An id from another epoch (the feed was made anew) falls through to the snapshot.
    if (last.starts_with(prefix)) {
      uint64_t seen = 0;
      bool ok = !last.substr(prefix.size()).empty();
      for (char c : last.substr(prefix.size())) {
        // Only digits are accepted; the bound is checked before multiplying, so the value cannot
        // overflow.
        if (c < '0' || c > '9' || seen > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        seen = seen * 10 + static_cast<uint64_t>(c - '0');
      }
      // Replays only when seen is not beyond seq and event seen+1 is still kept. Example: the ring
      // holds 40 to 50. "…-45" gets 46 to 50; "…-38" needs 39, so it gets the snapshot.
      if (ok && seen <= f->seq && seen + 1 >= f->ring.front().seq) {
        for (const auto& ev : f->ring) {
          if (ev.seq > seen) v->sink->Send(sseMessage("message", eventID(*f, ev.seq), ev.data));
        }
        return;
      }
    }
    v->sink->Send(snapshot(*f));
  }

  void tick() {
    auto last_ping = steady::now();
    std::unique_lock lk(mu);
    while (!down) {
      // Wakes every kConsoleTick, or at once when shutdown notifies.
      cv.wait_for(lk, kConsoleTick);
      if (down) break;
      sweep();
      // Sessions are looked up without the hub's lock.
      std::set<std::string> keys;
      for (auto& [id, f] : feeds) {
        for (auto& v : f->viewers) keys.insert(v->key);
      }
      // Sessions are looked up with the lock released; the keys were collected under it.
      lk.unlock();
      std::set<std::string> gone;
      for (const auto& k : keys) {
        if (srv.SessionUser(k).empty()) gone.insert(k);
      }
      std::vector<std::shared_ptr<feed>> idle;
      lk.lock();
      // Checked once per tick, so pings go out about every kConsolePing.
      const bool ping = steady::now() - last_ping >= kConsolePing;
      if (ping) last_ping = steady::now();
      const std::string end = sseMessage("end", "", json::Marshal(statusData{"Sitzung beendet"}));
      auto now = steady::now();
      for (auto it = feeds.begin(); it != feeds.end();) {
        auto& f = it->second;
        for (auto& v : f->viewers) {
          if (!v->sink) continue;
          // A stream whose session ended gets an "end" event and is closed; the next sweep removes
          // its viewer.
          if (gone.contains(v->key)) {
            v->sink->Send(end);
            v->sink->Close();
          } else if (ping) {
            v->sink->Send(": ping\n\n");
          }
        }
        // A feed without viewers for longer than kConsoleLinger is stopped and removed. Its reader
        // is joined after the unlock, because the reader takes mu.
        if (f->viewers.empty() && now - f->idle_since > kConsoleLinger) {
          f->stop = true;
          idle.push_back(f);
          it = feeds.erase(it);
        } else {
          ++it;
        }
      }
      lk.unlock();
      for (auto& f : idle) {
        if (f->reader.joinable()) f->reader.join();
      }
      lk.lock();
    }
  }

  // Under the lock: marks down, stops every reader, closes every sink and empties the map. Outside
  // it: wakes and joins the ticker, then the readers, which need mu to finish.
  void shutdown() {
    std::vector<std::shared_ptr<feed>> all;
    {
      std::lock_guard lk(mu);
      down = true;
      for (auto& [id, f] : feeds) {
        f->stop = true;
        for (auto& v : f->viewers) {
          if (v->sink) v->sink->Close();
        }
        all.push_back(f);
      }
      feeds.clear();
    }
    cv.notify_all();
    if (ticker.joinable()) ticker.join();
    for (auto& f : all) {
      if (f->reader.joinable()) f->reader.join();
    }
  }
};

ConsoleHub::ConsoleHub(panel::web::Server& s) : p_(std::make_shared<impl>(s)) {
  // The raw pointer stays valid because the destructor joins this thread before p_ is released.
  p_->ticker = std::thread([p = p_.get()] {
    try {
      p->tick();
    } catch (const std::exception& e) {
      Logf("Konsole: interner Fehler: {}", e.what());
    }
  });
}

ConsoleHub::~ConsoleHub() { p_->shutdown(); }

int ConsoleHub::Streams() {
  std::lock_guard lk(p_->mu);
  // Swept first, so streams that have already closed are not counted.
  p_->sweep();
  int n = 0;
  for (auto& [id, f] : p_->feeds) n += static_cast<int>(f->viewers.size());
  return n;
}

int ConsoleHub::Feeds() {
  std::lock_guard lk(p_->mu);
  return static_cast<int>(p_->feeds.size());
}

void ConsoleHub::Open(Request& r, Response& w) {
  const std::string id = r.PathValue("id");
  bool known = false;
  // The id must name a stored server; otherwise 404 and no feed is created.
  p_->srv.Store().View([&](const store::Data& d) {
    for (const auto& s : d.Servers) {
      if (s.ID == id) known = true;
    }
  });
  if (!known) return WriteError(w, 404, "Server nicht gefunden");
  // The session key drives the per-session cap and the ticker's session check.
  const std::string key = panel::web::SessionKey(r.Cookie(panel::web::SessionCookieName()));
  std::string last = r.Header("Last-Event-ID");
  if (last.size() > kMaxEventID) last.clear();

  std::shared_ptr<impl::feed> f;
  auto v = std::make_shared<impl::viewer>();
  v->key = key;
  v->opened = steady::now();
  {
    std::lock_guard lk(p_->mu);
    if (p_->down) return WriteError(w, 503, kConsoleFull);
    // Swept before admit, so dead and timed-out viewers do not count against the caps.
    p_->sweep();
    if (int refused = p_->admit(key)) {
      return WriteError(w, refused, refused == 429 ? kConsoleSessionFull : kConsoleFull);
    }
    auto& slot = p_->feeds[id];
    if (!slot) {
      slot = std::make_shared<impl::feed>();
      slot->id = id;
      slot->epoch = newEpoch();
      try {
        // The thread holds the feed by shared_ptr, so the feed outlives its removal from the map
        // until the join.
        slot->reader = std::thread([p = p_.get(), fd = slot] {
          try {
            p->read(fd);
          } catch (const std::exception& e) {
            Logf("Konsole {}: interner Fehler: {}", fd->id, e.what());
          }
        });
      } catch (const std::exception&) {
        // The thread could not be made: the new feed is removed and the request gets 503.
        p_->feeds.erase(id);
        return WriteError(w, 503, kConsoleFull);
      }
    }
    f = slot;
    // Registered as pending before the header goes out, so the viewer counts toward the caps at
    // once.
    f->viewers.push_back(v);
  }
  w.status = 200;
  w.Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Set("Cache-Control", "no-store");
  w.Set("X-Accel-Buffering", "no");
  // Weak, so a stream that starts after the hub is gone is simply closed.
  std::weak_ptr<impl> hub = p_;
  w.stream = [hub, f, v, last](std::shared_ptr<StreamSink> sink) {
    if (auto p = hub.lock()) {
      p->attach(f, v, std::move(sink), last);
    } else {
      sink->Close();
    }
  };
}

void AddConsoleRoutes(panel::web::Server& s, panel::web::Router& r) {
  // One hub for the life of the process.
  auto* hub = new ConsoleHub(s);
  r.Handle("GET /api/game/servers/{id}/console", s.Auth([hub](Request& q, Response& w) { hub->Open(q, w); }),
           panel::web::Exec::Inline);
}

}  // namespace panel::game::web
