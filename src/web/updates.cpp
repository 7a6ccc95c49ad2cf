/*
 * Implements the panel side of self-updates on top of the vendor client, the settings store and
 * the agent. CheckUpdates asks the vendor for the steps that apply to this build and stores the
 * result under kUpdateInfoKey, failure text included; updateInfo reads it back, trimmed to levels
 * not yet installed. installOnline runs a fresh check, downloads and verifies the first offered
 * step in the updates folder, records kUpdateContinueKey and kUpdateTriedKey, then hands the bare
 * file name to startInstall. On the next start, Round reads those two settings to continue a
 * multi-step path or to stop when the tried step is offered again. AptRound starts the agent's
 * package check once the stored result has aged out.
 */
#include "web/updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/client.h"
#include "agent/jobs.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "update/actions.h"
#include "update/install.h"
#include "update/package.h"
#include "web/server.h"
#include "web/vendor.h"

namespace panel::web {

namespace {

// Returns an empty string when the key is missing, so an absent setting and an empty one look the
// same; for kUpdateContinueKey both mean "do not continue".
std::string setting(Server& s, const char* key) {
  std::string v;
  s.Store().View([&](const store::Data& d) {
    if (auto it = d.Settings.find(key); it != d.Settings.end()) v = it->second;
  });
  return v;
}

// The store's status is dropped: a failed write keeps the old value and is not reported.
void setSetting(Server& s, const char* key, std::string value) {
  (void)s.Store().Update([&](store::Data& d) -> Status {
    d.Settings[key] = std::move(value);
    return {};
  });
}

// The last path element of name with "/", "\" and ".." made harmless.
std::string localName(const std::string& file) {
  // Each ".." becomes one "_" and its second dot is skipped, so a base of "a..b\c.zip" gives
  // "a_b_c.zip"; a single dot stays.
  std::string base = go::Base(file), out;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] == '/' || base[i] == '\\') {
      out += '_';
    } else if (base.compare(i, 2, "..") == 0) {
      out += '_';
      ++i;
    } else {
      out += base[i];
    }
  }
  return out;
}

// Reads only the "checked" field of the stored apt result; the job's other fields are not part of
// this record.
struct aptChecked {
  Time Checked;
  template <class V>
  void json(V& v) {
    v("checked", Checked);
  }
};

}  // namespace

// The defaults do the real work; tests replace the three members after construction. startInstall
// holds a reference to the Server, which must outlive the Updater.
Updater::Updater(Server& s) : s_(s) {
  startInstall = [&s](const std::string& file) { return s.Agent().Call("panel.update", update::UpdateParams{file}); };
  inspect = [](const std::string& path) { return update::Inspect(path); };
  sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::pair<UpdateInfo, Status> Updater::CheckUpdates() {
  UpdateInfo info;
  info.Checked = s_.Now();
  Status err;
  if (!VendorConfigured()) {
    err = panel::Fail("kein Update-Server eingerichtet – Updates bitte als Datei einspielen");
  } else {
    VendorRequest r;
    r.path = fmt::format("/api/v1/updates?level={}&product={}&version={}", BuildLevel, Slug, Version);
    // 20 s from kCheckTimeout becomes 20000 ms; the answer body is capped at 1 MiB.
    r.timeout_ms = std::chrono::milliseconds(kCheckTimeout).count();
    r.max_bytes = kCheckMaxBody;
    std::string body;
    r.sink = [&](std::string_view p) -> Status {
      body.append(p);
      return {};
    };
    auto rep = VendorFetch(r);
    // The first failure that applies wins: no answer, then a status other than 200, then a body
    // that does not decode as UpdateInfo.
    if (!rep) err = panel::Fail("Update-Server nicht erreichbar: " + rep.error().text);
    else if (rep->status != 200) err = Failf("Update-Server antwortet mit Status {}", rep->status);
    else if (auto st = json::Unmarshal(body, info); !st) err = st;
  }
  // Set again after decoding, because the vendor's JSON is decoded into info and could carry its
  // own "checked" value.
  info.Checked = s_.Now();
  if (!err) info.Error = err.error().text;
  setSetting(s_, kUpdateInfoKey, json::Marshal(info));
  return {info, err};
}

UpdateInfo Updater::updateInfo() {
  UpdateInfo info;
  // Missing or undecodable stored JSON yields an empty UpdateInfo instead of an error.
  if (!json::Unmarshal(setting(s_, kUpdateInfoKey), info)) info = UpdateInfo{};
  int64_t installed = update::InstalledLevel();
  // Example: stored steps 17 and 18 with level 17 installed leave only 18.
  std::erase_if(info.Steps, [&](const UpdateStep& st) { return st.Level <= installed; });
  // When every step is dropped, Latest is cleared too, so no already installed version is shown as
  // available.
  if (info.Steps.empty()) info.Latest = UpdateStep{};
  return info;
}

Result<OnlineStart> Updater::installOnline(const std::string& user) {
  auto [info, err] = CheckUpdates();
  if (!err) return std::unexpected(err.error());
  if (info.Steps.empty()) return panel::Fail("das Panel ist bereits aktuell");
  const UpdateStep step = info.Steps.front();
  // Refused before any download request is made.
  if (!step.URL.starts_with("/download/") || !step.File.ends_with(".zip"))
    return panel::Fail("ungültige Antwort vom Update-Server");
  std::string name = localName(step.File);
  std::string dir = update::UpdatesDir();
  if (auto st = update::MakeUpdatesDir(); !st) return std::unexpected(st.error());
  std::string path = go::JoinPath({dir, name});

  auto fetch = [&]() -> Status {
    // O_NOFOLLOW refuses a symbolic link at the target, and O_TRUNC replaces an earlier download
    // of the same name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
    update::SHA256Sum sum;
    VendorRequest r;
    r.path = step.URL;
    r.timeout_ms = std::chrono::milliseconds(kDownloadTimeout).count();
    r.max_bytes = kDownloadMax;
    // Each piece is hashed and written as it arrives, so the package is never held in memory; a
    // write error ends the transfer.
    r.sink = [&](std::string_view p) -> Status {
      sum.Add(p);
      if (int err = WriteAll(fd, p); err != 0) return Failf("write {}: {}", path, ErrnoText(err));
      return {};
    };
    auto rep = VendorFetch(r);
    // Closed before the reply is examined, so the descriptor is released on every path; a failed
    // close counts only once the transfer itself succeeded.
    bool closed = ::close(fd) == 0;
    if (!rep) return panel::Fail("Download fehlgeschlagen: " + rep.error().text);
    if (rep->status != 200) return Failf("Download fehlgeschlagen (Status {})", rep->status);
    if (!closed) return Failf("write {}: {}", path, ErrnoText(errno));
    // An empty SHA256 in the offer skips this comparison; the package is still inspected and
    // checked.
    if (!step.SHA256.empty() && sum.Hex() != step.SHA256) return panel::Fail("Prüfsumme des Downloads stimmt nicht");
    auto m = inspect(path);
    if (!m) return std::unexpected(m.error());
    return update::Check(*m);
  };
  // Any failure removes the partial or rejected file.
  if (auto st = fetch(); !st) {
    ::unlink(path.c_str());
    return std::unexpected(st.error());
  }
  bool more = info.Steps.size() > 1;
  (void)s_.Store().Update([&](store::Data& d) -> Status {
    d.Settings[kUpdateContinueKey] = more ? "1" : "";
    d.Settings[kUpdateTriedKey] = std::to_string(step.Level);
    d.Log(user, fmt::format("Online-Update auf {} (Stand {}) gestartet", step.Version, step.Level));
    return {};
  });
  // The settings are written before the installation starts, since it may restart this process.
  if (auto st = startInstall(name); !st) return std::unexpected(st.error());
  return OnlineStart{step, more};
}

void Updater::Round() {
  // "1" only while installOnline left further steps; anything else means this round just checks.
  bool cont = setting(s_, kUpdateContinueKey) == "1";
  if (cont) {
    std::string tried = setting(s_, kUpdateTriedKey);
    auto [info, err] = CheckUpdates();
    if (err && !info.Steps.empty() && std::to_string(info.Steps.front().Level) == tried) {
      // The step started last time is still offered: its installation
      // failed and was rolled back. It is not started a second time.
      (void)s_.Store().Update([&](store::Data& d) -> Status {
        d.Settings[kUpdateContinueKey] = "";
        d.Log("system", "Online-Update auf Stand " + tried +
                            " ist fehlgeschlagen und wurde zurückgerollt – siehe Update-Protokoll");
        return {};
      });
      NotifyEvent e;
      e.Kind = "update_rollback";
      e.Time = s_.Now().Format();
      e.Cause = "Online-Update auf Stand " + tried + " ist fehlgeschlagen und wurde zurückgerollt";
      (void)s_.Notify().Submit({e});
      // With cont false the round ends in the plain check below.
      cont = false;
    }
  }
  if (cont) {
    auto r = installOnline("system");
    if (!r) {
      Logf("Online-Update fortsetzen: {}", r.error().text);
      const std::string& text = r.error().text;
      (void)s_.Store().Update([&](store::Data& d) -> Status {
        d.Settings[kUpdateContinueKey] = "";
        // An up-to-date panel only clears the flag; any other failure also goes into the activity
        // log.
        if (text.find("bereits aktuell") == std::string::npos) d.Log("system", "Online-Update angehalten: " + text);
        return {};
      });
    } else {
      sleep(kContinueWait);  // the installation normally restarts this process long before
    }
    return;
  }
  if (auto [info, err] = CheckUpdates(); !err) Logf("Update-Prüfung: {}", err.error().text);
}

bool AptCheckDue(const std::string& apt_result, const Time& now) {
  aptChecked c;
  // Empty, undecodable or zero-time results count as due, so a first start or a broken record
  // leads to a check.
  if (apt_result.empty() || !json::Unmarshal(apt_result, c) || c.Checked.IsZero()) return true;
  // Example: checked 11 hours ago is not due, 13 hours ago is, with kAptMaxAge at 12 hours.
  return now.Sub(c.Checked) > kAptMaxAge;
}

void AptRound(Server& s) {
  if (!AptCheckDue(setting(s, kAptResultKey), s.Now())) return;
  agent::JobStarted j;
  // A failed call or an empty job id ends the round quietly; a later round retries while the check
  // is still due.
  if (auto st = s.Agent().Call("apt.check", agent::NoParams{}, j); !st || j.Job.empty()) return;
  s.WatchJob(j.Job, [&s](const Job& job) {
    // Only a job that ends "done" replaces the stored result; otherwise the old one stays and the
    // check stays due.
    if (job.Status == "done") setSetting(s, kAptResultKey, job.Result.text);
  });
}

}  // namespace panel::web
