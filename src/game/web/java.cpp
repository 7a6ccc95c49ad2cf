// The Java runtimes in the web panel: list, install (a job), remove, and what
// a new server of a version would run on.
#include <charconv>

#include "game/web/gameweb.h"
#include "web/auth.h"

namespace panel::game::web {
namespace {

using panel::web::WriteError;
using panel::web::Op;
using panel::web::ReadJSON;
using panel::web::WriteJSON;
using panel::web::WriteRaw;

}  // namespace

void Handlers::javaList(Request&, Response& w) {
  std::string data;
  // The agent's reply is forwarded as raw JSON without being parsed. A failed call is turned into
  // an HTTP error by WriteError, using Op::Read.
  if (auto st = s_.Agent().CallRaw("gs.java.list", "{}", &data); !st) return WriteError(w, st.error(), Op::Read);
  WriteRaw(w, 200, std::move(data));
}

void Handlers::javaInstall(Request& r, Response& w) {
  agent::MajorParams b;
  if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
  JobStarted job;
  // Only Major is sent on, so any other fields in the body are dropped. The agent answers with a
  // job ID at once rather than waiting for the install to finish.
  if (auto st = s_.Agent().Call("gs.java.install", agent::MajorParams{b.Major}, job); !st)
    return WriteError(w, st.error(), Op::Change);
  const std::string user = panel::web::CurrentUser(r);
  const int64_t major = b.Major;
  // user and major are captured by value because the callback runs after this request has ended. A
  // status of "done" logs success; any other status logs the job's error text.
  d_.watch(job.Job, [this, user, major](const Job& j) {
    s_.LogAct(user, j.Status == "done" ? fmt::format("Java {} installiert", major)
                                       : fmt::format("Java {} konnte nicht installiert werden: {}", major, j.Error));
  });
  WriteJSON(w, 202, job);
}

void Handlers::javaRemove(Request& r, Response& w) {
  std::string m = r.PathValue("major");
  int64_t major = 0;
  auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), major);
  // The whole path segment must parse as an integer, so "abc", "21x", an empty segment or trailing
  // spaces give 404 and the agent is never called.
  if (ec != std::errc() || p != m.data() + m.size()) return WriteError(w, 404, "Java-Version nicht gefunden");
  if (auto st = s_.Agent().Call("gs.java.remove", agent::MajorParams{major}); !st) {
    return WriteError(w, st.error(), Op::Change);
  }
  s_.LogAct(panel::web::CurrentUser(r), fmt::format("Java {} entfernt", major));
  WriteJSON(w, 200, OkReply{});
}

void Handlers::javaFit(Request& r, Response& w) {
  std::string data;
  // Unlike javaList, the parameters come from the query string and are serialised here before the
  // raw call.
  auto params = json::Marshal(agent::JavaFitParams{r.QueryValue("game"), r.QueryValue("version")});
  if (auto st = s_.Agent().CallRaw("gs.java.fit", params, &data); !st) return WriteError(w, st.error(), Op::Read);
  WriteRaw(w, 200, std::move(data));
}

}  // namespace panel::game::web
