/*
 * Serves the JSON routes of the update page: the version and update state, an online check and
 * install, a package upload that is stored and inspected, an install of a stored package through
 * the agent, and the agent's package check and upgrade jobs. Every route is wrapped by the
 * server's session check. The upload also runs that check as an admission rule, so its body is
 * spooled to a file in the updates folder and read back through a memory map. An install inspects
 * and checks the stored package again, by its base name only. Package jobs run in the agent; a
 * watch thread stores each finished job's raw result under kAptResultKey, and the updates reply
 * carries it.
 */
#include "web/routes_update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/client.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "update/actions.h"
#include "update/install.h"
#include "update/package.h"
#include "web/api.h"
#include "web/multipart.h"
#include "web/server.h"
#include "web/updates.h"

namespace panel::web {

namespace {

// The reply of GET /api/updates and the online check: the build's identity, the updater's online
// state, and the raw result of the last finished package job.
struct updatesReply {
  std::string Version, Level, Name;
  UpdateInfo Online;
  json::Raw Apt;
  template <class V>
  void json(V& v) {
    v("version", Version);
    v("level", Level);
    v("name", Name);
    v("online", Online);
    // No package job has finished yet while Settings has no entry, so the text stays empty and the
    // field is left out.
    v("apt", Apt, json::kOmitEmpty);
  }
};

// The version and level of the step that installOnline started, and its "more" flag.
struct onlineReply {
  std::string Version;
  int64_t Level = 0;
  bool More = false;
  template <class V>
  void json(V& v) {
    v("version", Version);
    v("level", Level);
    v("more", More);
  }
};

// Sent only after the agent accepted the call, so OK is always true; failures go through
// WriteError instead.
struct installReply {
  bool OK = true;
  std::string Version;
  int64_t Level = 0;
  template <class V>
  void json(V& v) {
    v("ok", OK);
    v("version", Version);
    v("level", Level);
  }
};

// The stored package result is copied inside a store view and sent as raw JSON text, not
// re-encoded.
void writeUpdates(Server& s, Response& w) {
  updatesReply out{Version, BuildLevel, DisplayName, Updater(s).updateInfo(), {}};
  s.Store().View([&](const store::Data& d) {
    if (auto it = d.Settings.find(kAptResultKey); it != d.Settings.end()) out.Apt.text = it->second;
  });
  WriteJSON(w, 200, out);
}

// Blocked holds Check's error text. The upload still answers 200 with the manifest, so the page
// can show why the package may not be installed.
struct uploadReply {
  std::string File;
  update::Manifest Manifest;
  std::string Blocked;
  template <class V>
  void json(V& v) {
    v("file", File);
    v("manifest", Manifest);
    v("blocked", Blocked, json::kOmitEmpty);
  }
};

// Uploaded packages: 300 MiB at most.
constexpr std::size_t kUploadLimit = 314572800;
constexpr const char* kNoFile = "keine Datei empfangen (max. 300 MB)";

// The stored name of an uploaded file: the last path element of the client's
// name with every character but A–Z, a–z, 0–9, ".", "_" and "-" made "_", so
// it can neither leave the updates folder nor carry odd characters.
std::string uploadName(std::string_view client) {
  // Example: "../x/Panel 1.2.zip" keeps "Panel 1.2.zip", and the loop makes it "Panel_1.2.zip".
  // Empty input gives an empty name.
  if (auto slash = client.find_last_of('/'); slash != std::string_view::npos) client.remove_prefix(slash + 1);
  std::string out(client);
  for (char& c : out) {
    // The cast keeps bytes above 127 away from isalnum's undefined negative range; each byte of a
    // non-ASCII name becomes its own "_".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return out;
}

// A read-only view of the spooled request body; the file stays on disk, so
// an upload of hundreds of megabytes never sits in the panel's memory.
class mappedFile {
 public:
  // Any failure (empty path, open error, not a regular file, zero size, failed mmap) leaves view()
  // empty. FindFormFile then finds no form, and the route answers kNoFile. O_NOFOLLOW refuses a
  // symlink at the path, and closing fd afterwards does not end the mapping.
  explicit mappedFile(const std::string& path) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        addr_ = p;
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~mappedFile() {
    if (addr_) ::munmap(addr_, size_);
  }
  // Copies are deleted so that exactly one object unmaps the region.
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;
  std::string_view view() const { return addr_ ? std::string_view(static_cast<const char*>(addr_), size_) : ""; }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Steps in order: the name must end in ".zip", the folder is made, the part is written atomically,
// then the written file is inspected.
void uploadUpdate(Request& r, Response& w) {
  std::string name, path;
  {
    // The block ends the mapping before Inspect reads the stored copy.
    mappedFile body(r.body_file);
    auto file = FindFormFile(body.view(), FormBoundary(r.Header("Content-Type")), "file");
    if (!file || file->filename.empty()) return WriteError(w, 400, kNoFile);
    name = uploadName(file->filename);
    if (!name.ends_with(".zip")) return WriteError(w, 400, "bitte eine .zip-Datei hochladen");
    path = go::JoinPath({update::UpdatesDir(), name});
    if (auto st = update::MakeUpdatesDir(); !st) return WriteError(w, 500, st.error().text);
    // The part's bytes are copied out of the mapped spool file into the updates folder with mode
    // 0644.
    if (auto st = WriteFileAtomic(path, file->data, 0644); !st) return WriteError(w, 500, st.error().text);
  }
  auto m = update::Inspect(path);
  if (!m) {
    ::unlink(path.c_str());
    return WriteError(w, 400, m.error().text);
  }
  uploadReply out{name, *m, {}};
  if (auto st = update::Check(*m); !st) out.Blocked = st.error().text;
  WriteJSON(w, 200, out);
}

// Nothing from the upload reply is trusted: the stored file is inspected and checked again before
// the agent is asked.
void installFile(Server& s, Request& r, Response& w) {
  update::UpdateParams p;
  if (!ReadJSON(r, p)) return WriteError(w, 400, kBadRequest);
  // Only the last element of the requested name is used, both for the path inspected here and for
  // the agent's parameters.
  std::string name = go::Base(p.File);
  auto m = update::Inspect(go::JoinPath({update::UpdatesDir(), name}));
  if (!m) return WriteError(w, 400, m.error().text);
  if (auto st = update::Check(*m); !st) return WriteError(w, 400, st.error().text);
  // Logged before the agent call, so a failed call still leaves this entry.
  s.LogAct(r.user, fmt::format("Panel-Update auf {} (Stand {}) gestartet", m->Version, m->Level));
  if (auto st = s.Agent().Call("panel.update", update::UpdateParams{name}); !st) return WriteError(w, 502, st.error().text);
  WriteJSON(w, 202, installReply{true, m->Version, m->Level});
}

// Starts an agent package job and follows it; when it ends, its result is
// stored and the activity logged.
void aptJob(Server& s, Request& r, Response& w, const char* action, const char* text) {
  json::Raw reply;
  if (auto st = s.Agent().Call(action, agent::NoParams{}, reply); !st) return WriteError(w, 502, st.error().text);
  agent::JobStarted j;
  // A watch starts only when the reply parses as JobStarted with a job id. Otherwise the reply is
  // relayed and no result is stored.
  if (!reply.IsNull() && json::Unmarshal(reply.text, j) && !j.Job.empty()) {
    // The callback runs on the watch thread after this handler has returned, so it holds copies
    // rather than references into the request.
    std::string user = r.user, done = text;
    s.WatchJob(j.Job, [&s, user, done](const Job& job) {
      // Any ended status other than "done" is logged with job.Error and leaves the stored result
      // as it was.
      if (job.Status == "done") {
        (void)s.Store().Update([&](store::Data& d) -> Status {
          d.Settings[kAptResultKey] = job.Result.text;
          d.Log(user, done);
          return {};
        });
      } else {
        s.LogAct(user, "Systemupdate fehlgeschlagen: " + job.Error);
      }
    });
  }
  // The agent's reply is relayed as-is with 202, whether or not a watch was started.
  WriteRaw(w, 202, reply.text);
}

}  // namespace

void AddUpdateRoutes(Server& s, Router& r) {
  r.Handle("GET /api/updates", s.Auth([&s](Request&, Response& w) { writeUpdates(s, w); }), Exec::Inline);
  r.Handle("POST /api/updates/online-check", s.Auth([&s](Request&, Response& w) {
             (void)Updater(s).CheckUpdates();
             writeUpdates(s, w);
           }));
  r.Handle("POST /api/updates/online-install", s.Auth([&s](Request& q, Response& w) {
             auto started = Updater(s).installOnline(q.user);
             if (!started) return WriteError(w, 400, started.error().text);
             WriteJSON(w, 202, onlineReply{started->step.Version, started->step.Level, started->more});
           }));
  // The session is checked on the request header, before a byte of the
  // package is taken; the body goes to a spool file in the updates folder.
  BodyRule upload{kUploadLimit, s.Admit(), [] {
                    (void)update::MakeUpdatesDir();
                    // A failure of MakeUpdatesDir is ignored here and shows only when the spool
                    // file is written.
                    return update::UpdatesDir();
                  }};
  // The upload runs with Exec::Pool; the other POST routes use the router's default.
  r.Handle("POST /api/updates/upload", s.Auth([](Request& q, Response& w) { uploadUpdate(q, w); }), Exec::Pool,
           std::move(upload));
  r.Handle("POST /api/updates/install", s.Auth([&s](Request& q, Response& w) { installFile(s, q, w); }));
  r.Handle("POST /api/updates/apt-check", s.Auth([&s](Request& q, Response& w) {
             aptJob(s, q, w, "apt.check", "Paketquellen geprüft");
           }));
  r.Handle("POST /api/updates/apt-upgrade", s.Auth([&s](Request& q, Response& w) {
             aptJob(s, q, w, "apt.upgrade", "Systempakete aktualisiert");
           }));
}

}  // namespace panel::web
