// The file manager's routes (the "Dateien" tab of a server): thin layers over
// the agent's gs.files.* actions. Large bodies never pass through the panel's
// memory: an upload's body is written by the front door straight into the
// descriptor of a fresh file the agent made in the target folder (the
// route's BodyRule::sink), and a download's reply is streamed from the pipe
// the agent fills (Response::body_stream). The panel holds no path of the
// server folder and could not open one: what it gets is that one descriptor.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "agent/fdpass.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "game/agent/files_records.h"
#include "game/web/gameweb.h"
#include "web/api.h"
#include "web/auth.h"

namespace panel::game::web {
namespace {

using panel::web::CurrentUser;
using panel::web::Exec;
using panel::web::Op;
using panel::web::ReadJSON;
using panel::web::WriteError;
using panel::web::WriteJSON;
using panel::web::WriteRaw;
namespace ga = panel::game::agent;

static_assert(panel::agent::kMaxFrame == panel::web::kMaxStreamFrame);
static_assert(panel::agent::kFrameFailed == panel::web::kStreamFailed);

const char* kNotFound = "Server nicht gefunden";
// A text of up to 2 MiB arrives as a JSON string, escaped: three times that
// covers real texts (escapes of line ends, quotes, umlauts stay far below).
constexpr size_t kTextBodyLimit = 3 * ga::kMaxTextBytes + (64 << 10);

std::string quote(const std::string& s) { return "„" + s + "“"; }

std::optional<store::GameServer> findServer(Server& s, const std::string& id) {
  std::optional<store::GameServer> out;
  s.Store().View([&](const store::Data& d) {
    int i = d.FindServer(id);
    if (i >= 0) out = d.Servers[static_cast<size_t>(i)];
  });
  return out;
}

// "/" for the server folder, else the path as the user gave it.
std::string shown(const std::string& path) { return path.empty() || path == "/" ? "/" : path; }

void logChange(Server& s, Request& r, const store::GameServer& rec, const std::string& what) {
  s.LogAct(CurrentUser(r), what + " (Gameserver " + quote(rec.Name) + ")");
}

struct pathBody {
  std::string Path;
  template <class V>
  void json(V& v) {
    v("path", Path);
  }
};
struct writeBody {
  std::string Path, Content, Version;
  template <class V>
  void json(V& v) {
    v("path", Path);
    v("content", Content);
    v("version", Version);
  }
};
struct moveBody {
  std::string From, To;
  template <class V>
  void json(V& v) {
    v("from", From);
    v("to", To);
  }
};
struct unpackBody {
  std::string Path, Dest;
  template <class V>
  void json(V& v) {
    v("path", Path);
    v("dest", Dest);
  }
};

// A file name as a Content-Disposition header carries it: a plain ASCII
// fallback and the UTF-8 name percent-escaped.
std::string disposition(const std::string& name) {
  std::string plain, enc;
  for (unsigned char c : name) {
    plain.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      enc.push_back(static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      enc += b;
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + enc;
}

// An upload the agent opened; unless the handler settled it, its end asks
// the agent to drop it (on a thread of its own: the request may end on an
// I/O thread, which must not wait for the agent).
struct uploadPending {
  panel::agent::Client* agent = nullptr;
  std::string id, token;
  bool settled = false;
  ~uploadPending() {
    if (settled || agent == nullptr) return;
    try {
      std::thread([a = agent, p = ga::FileUploadDone{id, token}] { (void)a->Call("gs.files.upload.abort", p); })
          .detach();
    } catch (...) {
      // no thread to be had: the agent drops the upload once it stalls
    }
  }
};

class fileHandlers {
 public:
  fileHandlers(Server& s, Deps d) : s_(s), d_(std::move(d)) {}

  void list(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    std::string data;
    auto st = s_.Agent().CallRaw("gs.files.list", json::Marshal(ga::FilePathParams{rec->ID, r.QueryValue("path")}),
                                 &data);
    if (!st) return WriteError(w, st.error(), Op::Any);
    WriteRaw(w, 200, std::move(data));
  }

  void readText(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    std::string data;
    auto st = s_.Agent().CallRaw("gs.files.read", json::Marshal(ga::FilePathParams{rec->ID, r.QueryValue("path")}),
                                 &data);
    // A file that is no text, too large or a link is the user's request
    // refused (400), an agent that cannot be reached a failed read (502).
    if (!st) return WriteError(w, st.error(), Op::Any);
    WriteRaw(w, 200, std::move(data));
  }

  void writeText(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    // The body was spooled to a file (it may be larger than the front
    // door takes in memory); a text is at most a few MiB, so it is read back.
    auto raw = r.body_file.empty() ? Result<std::string>(r.body) : ReadFileLimit(r.body_file, kTextBodyLimit);
    writeBody b;
    if (!raw || !json::Unmarshal(*raw, b)) return WriteError(w, 400, "ungültige Anfrage");
    ga::FileText saved;
    auto st = s_.Agent().Call("gs.files.write", ga::FileWriteParams{rec->ID, b.Path, b.Content, b.Version}, saved);
    if (!st) return WriteError(w, st.error(), Op::Change);
    logChange(s_, r, *rec, "Datei " + quote(shown(b.Path)) + " gespeichert");
    WriteJSON(w, 200, saved);
  }

  void mkdir(Request& r, Response& w) {
    simple(r, w, "gs.files.mkdir", "Ordner {} angelegt");
  }
  void del(Request& r, Response& w) { simple(r, w, "gs.files.delete", "{} gelöscht"); }

  void move(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    moveBody b;
    if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
    if (auto st = s_.Agent().Call("gs.files.move", ga::FileMoveParams{rec->ID, b.From, b.To}); !st) {
      return WriteError(w, st.error(), Op::Change);
    }
    logChange(s_, r, *rec, quote(shown(b.From)) + " verschoben nach " + quote(shown(b.To)));
    WriteJSON(w, 200, OkReply{});
  }

  void unpack(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    unpackBody b;
    if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
    JobStarted job;
    if (auto st = s_.Agent().Call("gs.files.unpack", ga::FileUnpackParams{rec->ID, b.Path, b.Dest}, job); !st) {
      return WriteError(w, st.error(), Op::Change);
    }
    const std::string user = CurrentUser(r), name = rec->Name, what = quote(shown(b.Path));
    const std::string dest = quote(shown(b.Dest));
    if (d_.watch) {
      d_.watch(job.Job, [&s = s_, user, name, what, dest](const Job& j) {
        if (j.Status == "done") {
          s.LogAct(user, what + " entpackt nach " + dest + " (Gameserver " + quote(name) + ")");
        } else {
          s.LogAct(user, what + " konnte nicht entpackt werden: " + j.Error + " (Gameserver " + quote(name) + ")");
        }
      });
    }
    WriteJSON(w, 202, job);
  }

  // The sink of an upload: asks the agent for the fresh file before a byte
  // of the body is read; its descriptor is where the body goes.
  int uploadSink(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) {
      WriteError(w, 404, kNotFound);
      return -1;
    }
    const std::string len = r.Header("Content-Length");
    uint64_t size = 0;
    if (len.empty() || len.size() > 19 || len.find_first_not_of("0123456789") != std::string::npos) {
      WriteError(w, 411, "Upload ohne Längenangabe");
      return -1;
    }
    size = std::stoull(len);
    ga::FileUploadParams p{rec->ID, r.QueryValue("path"), size, r.QueryValue("overwrite") == "1"};
    std::string data;
    std::vector<Fd> fds;
    auto st = s_.Agent().CallWithFds("gs.files.upload", json::Marshal(p), &data, &fds);
    if (!st) {
      WriteError(w, st.error(), Op::Change);
      return -1;
    }
    ga::FileUploadTicket t;
    if (fds.size() != 1 || !json::Unmarshal(data, t)) {
      WriteError(w, 502, "ungültige Antwort des Agenten");
      return -1;
    }
    r.sink_ref = t.Token;
    // A body that never arrives whole (the browser cancelled, the connection
    // broke) leaves the handler unrun: the hidden file is then removed at
    // once, not only when the agent gives the upload up.
    auto pending = std::make_shared<uploadPending>();
    pending->agent = &s_.Agent();
    pending->id = rec->ID;
    pending->token = t.Token;
    r.sink_hold = pending;
    return fds[0].release();
  }

  void upload(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    if (auto* p = static_cast<uploadPending*>(r.sink_hold.get())) p->settled = true;
    if (auto st = s_.Agent().Call("gs.files.upload.done", ga::FileUploadDone{rec->ID, r.sink_ref}); !st) {
      return WriteError(w, st.error(), Op::Change);
    }
    const std::string path = r.QueryValue("path");
    logChange(s_, r, *rec, "Datei " + quote(shown(path)) + " hochgeladen");
    WriteJSON(w, 200, OkReply{});
  }

  void download(Request& r, Response& w) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    std::string data;
    std::vector<Fd> fds;
    auto st = s_.Agent().CallWithFds("gs.files.download",
                                     json::Marshal(ga::FilePathParams{rec->ID, r.QueryValue("path")}), &data, &fds);
    if (!st) return WriteError(w, st.error(), Op::Any);
    ga::FileDownload d;
    if (fds.size() != 1 || !json::Unmarshal(data, d)) return WriteError(w, 502, "ungültige Antwort des Agenten");
    w.status = 200;
    w.Set("Content-Type", d.Kind == "zip" ? "application/zip" : "application/octet-stream");
    w.Set("Content-Disposition", disposition(d.Name));
    w.Set("Cache-Control", "no-store");
    w.body_stream = panel::web::OwnStreamFd(fds[0].release());
    w.stream_length = d.Kind == "file" ? static_cast<long long>(d.Size) : -1;
  }

 private:
  void simple(Request& r, Response& w, const char* action, const char* text) {
    auto rec = findServer(s_, r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    pathBody b;
    if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
    if (auto st = s_.Agent().Call(action, ga::FilePathParams{rec->ID, b.Path}); !st) {
      return WriteError(w, st.error(), Op::Change);
    }
    std::string t = text;
    t.replace(t.find("{}"), 2, quote(shown(b.Path)));
    logChange(s_, r, *rec, t);
    WriteJSON(w, 200, OkReply{});
  }

  Server& s_;
  Deps d_;
};

}  // namespace

void AddFileRoutes(Server& s, Router& r, Deps d) {
  // One handler record shared by the routes, alive as long as the router.
  auto hh = std::make_shared<fileHandlers>(s, std::move(d));
  auto route = [&](const char* pattern, void (fileHandlers::*fn)(Request&, Response&)) {
    r.Handle(pattern, s.Auth([hh, fn](Request& q, Response& w) { (hh.get()->*fn)(q, w); }), Exec::Pool);
  };
  route("GET /api/game/servers/{id}/files", &fileHandlers::list);
  route("GET /api/game/servers/{id}/files/text", &fileHandlers::readText);
  route("POST /api/game/servers/{id}/files/folder", &fileHandlers::mkdir);
  route("POST /api/game/servers/{id}/files/move", &fileHandlers::move);
  route("POST /api/game/servers/{id}/files/delete", &fileHandlers::del);
  route("POST /api/game/servers/{id}/files/unpack", &fileHandlers::unpack);
  route("GET /api/game/servers/{id}/files/download", &fileHandlers::download);
  panel::web::BodyRule text;
  text.limit = kTextBodyLimit;
  text.admit = s.Admit();
  text.spool_dir = [] { return paths::Data(); };
  r.Handle("POST /api/game/servers/{id}/files/text",
           s.Auth([hh](Request& q, Response& w) { hh->writeText(q, w); }), Exec::Pool, text);
  panel::web::BodyRule up;
  up.limit = ga::kMaxUploadBytes;
  up.admit = s.Admit();
  up.sink = [hh](Request& q, Response& w) { return hh->uploadSink(q, w); };
  r.Handle("PUT /api/game/servers/{id}/files/upload", s.Auth([hh](Request& q, Response& w) { hh->upload(q, w); }),
           Exec::Pool, up);
}

}  // namespace panel::game::web
