#pragma once
// An in-memory machine for unit tests of agent actions: programs answer from
// a script and every call is recorded with its exact argv; files and folders
// live in a map. Nothing touches PATH or the real file system.
//
//   #include "support/fake_machine.h"        // link the test with panel_testsupport
//   panel::testing::FakeMachine m;
//   m.Program("ufw", {.out = "Status: inactive"});                // at /usr/bin/ufw
//   m.Program("/usr/sbin/sshd", {.out = "port 2222"});
//   m.ProgramSequence("systemctl", {{.out = "inactive"}, {.out = "active"}});  // last repeats
//   m.SetFile("/proc/meminfo", "MemTotal: 1024 kB\n");
//   m.SetLink("/etc/localtime", "/usr/share/zoneinfo/Europe/Berlin");
//   m.SetDir("/proc/4242");                       // a process Signal can reach
//   ... call the action with m (or under agent::ScopedHost guard(m)) ...
//   EXPECT_EQ(m.CommandLines(), (std::vector<std::string>{"ufw --force enable"}));
//   EXPECT_EQ(m.File("/etc/x.conf"), "...");
//   EXPECT_EQ(m.Signals(), (std::vector<std::pair<int, int>>{{4242, SIGTERM}}));
//
// A program that was not scripted is not found, as on a machine without it.
// Run writes "$ <prog> <args>" and the output to the job writer like the real
// runner, and words failures the same way.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/machine.h"
#include "core/goutil.h"

namespace panel::testing {

struct ProgReply {
  std::string out;  // stdout and stderr together
  int status = 0;   // exit status; not 0 fails the call
};

struct MachineCall {
  std::string prog;  // as the caller named it
  std::vector<std::string> args;
  std::vector<std::string> env;  // extra entries given to Run
  bool query = false;            // Query rather than Run
  std::string CommandLine() const {
    std::string s = prog;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

class FakeMachine : public agent::Machine {
 public:
  using Script = std::function<ProgReply(const std::vector<std::string>& args)>;

  // Installs the program: a name lands in /usr/bin, an absolute path stays.
  // Every call answers r.
  void Program(const std::string& name, ProgReply r = {}) { ProgramSequence(name, {std::move(r)}); }
  // The n-th call answers replies[n-1]; calls past the end answer the last.
  void ProgramSequence(const std::string& name, std::vector<ProgReply> replies) {
    auto seq = std::make_shared<std::vector<ProgReply>>(std::move(replies));
    auto n = std::make_shared<size_t>(0);
    On(name, [seq, n](const std::vector<std::string>&) {
      size_t i = std::min((*n)++, seq->size() - 1);
      return (*seq)[i];
    });
  }
  // The reply is computed from the arguments.
  void On(const std::string& name, Script f) {
    std::lock_guard g(mu_);
    std::string path = name.find('/') == std::string::npos ? "/usr/bin/" + name : name;
    progs_[path] = std::move(f);
    files_[path] = {"", 0755, false};
    makeParents(path);
  }

  void SetFile(const std::string& path, std::string data, mode_t mode = 0644) {
    std::lock_guard g(mu_);
    files_[path] = {std::move(data), mode, false};
    makeParents(path);
  }
  void SetDir(const std::string& path, mode_t mode = 0755) {
    std::lock_guard g(mu_);
    files_[path] = {"", mode, true};
    makeParents(path);
  }
  // The content of a file, or nothing when there is none.
  std::optional<std::string> File(const std::string& path) const {
    std::lock_guard g(mu_);
    auto it = files_.find(path);
    if (it == files_.end() || it->second.dir) return std::nullopt;
    return it->second.data;
  }
  std::optional<mode_t> Mode(const std::string& path) const {
    std::lock_guard g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second.mode;
  }
  bool Exists(const std::string& path) const {
    std::lock_guard g(mu_);
    return files_.contains(path) || links_.contains(path);
  }

  // Every program call in order.
  std::vector<MachineCall> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Each call as "prog arg1 arg2".
  std::vector<std::string> CommandLines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.CommandLine());
    return out;
  }
  // Paths written with WriteFile, in order (repeats kept).
  std::vector<std::string> Writes() const {
    std::lock_guard g(mu_);
    return writes_;
  }
  void ClearCalls() {
    std::lock_guard g(mu_);
    calls_.clear();
    writes_.clear();
  }

  // ---- agent::Machine ----
  Result<std::string> Run(agent::Writer* w, const std::vector<std::string>& env, const std::string& prog,
                          const std::vector<std::string>& args) override {
    if (w) w->Write("$ " + prog + " " + go::Join(args, " ") + "\n");
    auto r = call(prog, args, env, false);
    if (!r) return Failf("{}: {}", prog, r.error().text);
    if (w && !r->out.empty()) w->Write(r->out);
    std::string text(go::TrimSpace(r->out));
    if (r->status == 0) return text;
    if (text.empty()) text = "exit status " + std::to_string(r->status);
    return Failf("{}: {}", prog, agent::lastLines(text, 6));
  }

  Status Query(std::chrono::milliseconds, const std::string& prog, const std::vector<std::string>& args,
               std::string* out) override {
    auto r = call(prog, args, {}, true);
    if (!r) {
      if (out) out->clear();
      return std::unexpected(r.error());
    }
    if (out) *out = std::string(go::TrimSpace(r->out));
    if (r->status != 0) return Fail("exit status " + std::to_string(r->status));
    return {};
  }

  Result<std::string> ReadFile(const std::string& path, size_t max = agent::kReadMax) override {
    std::lock_guard g(mu_);
    auto it = files_.find(follow(path));
    if (it == files_.end()) return Fail(ErrorKind::NotFound, "open " + path + ": no such file or directory");
    if (it->second.dir) return Fail(ErrorKind::Internal, "read " + path + ": is a directory");
    if (it->second.data.size() > max)
      return Failf(ErrorKind::Internal, "read {}: Datei ist größer als {} Bytes", path, max);
    return it->second.data;
  }

  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    std::lock_guard g(mu_);
    auto it = files_.find(path);
    if (it != files_.end() && it->second.dir) return Fail(ErrorKind::Internal, "rename " + path + ": is a directory");
    mode_t m = it == files_.end() ? mode : it->second.mode;  // an existing file keeps its mode
    files_[path] = {std::string(data), m, false};
    makeParents(path);
    writes_.push_back(path);
    return {};
  }

  Status Remove(const std::string& path) override {
    std::lock_guard g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return {};
    if (it->second.dir && hasChildren(path))
      return Fail(ErrorKind::Internal, "remove " + path + ": directory not empty");
    files_.erase(it);
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::lock_guard g(mu_);
    if (!files_.contains(from))
      return Fail(ErrorKind::Internal, "rename " + from + " " + to + ": no such file or directory");
    std::map<std::string, entry> moved;
    for (auto it = files_.begin(); it != files_.end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, v] : moved) files_[k] = std::move(v);
    makeParents(to);
    return {};
  }

  Status MkdirAll(const std::string& dir, mode_t mode) override {
    std::lock_guard g(mu_);
    auto it = files_.find(dir);
    if (it != files_.end()) {
      if (it->second.dir) return {};
      return Fail("mkdir " + dir + ": not a directory");
    }
    makeParents(dir, mode);
    files_[dir] = {"", mode, true};
    return {};
  }

  Result<agent::FileInfo> Stat(const std::string& path) override {
    std::lock_guard g(mu_);
    if (links_.contains(path)) return agent::FileInfo{.link = true, .mode = 0777};
    auto it = files_.find(go::CleanPath(path));  // "a/../b" as the kernel resolves it without links
    if (it == files_.end()) return Fail(ErrorKind::NotFound, "lstat " + path + ": no such file or directory");
    agent::FileInfo fi;
    fi.dir = it->second.dir;
    fi.regular = !it->second.dir && !it->second.special;
    fi.mode = it->second.mode;
    fi.size = it->second.data.size();
    return fi;
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    std::lock_guard g(mu_);
    auto it = files_.find(dir);
    if (it == files_.end()) return Fail(ErrorKind::NotFound, "open " + dir + ": no such file or directory");
    std::vector<std::string> out;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    auto child = [&](const std::string& k) {
      if (k.starts_with(prefix) && k.size() > prefix.size() && k.find('/', prefix.size()) == std::string::npos)
        out.push_back(k.substr(prefix.size()));
    };
    for (const auto& [k, v] : files_) child(k);
    for (const auto& [k, v] : links_) child(k);
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<std::string> LookPath(const std::string& prog) override {
    std::lock_guard g(mu_);
    return lookPath(prog);
  }

  Status Chmod(const std::string& path, mode_t mode) override {
    std::lock_guard g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return Fail(ErrorKind::NotFound, "chmod " + path + ": no such file or directory");
    it->second.mode = mode & 07777;
    return {};
  }

  Status RemoveAll(const std::string& path) override {
    std::lock_guard g(mu_);
    files_.erase(path);
    for (auto it = files_.lower_bound(path + "/"); it != files_.end() && it->first.starts_with(path + "/");)
      it = files_.erase(it);
    links_.erase(path);
    for (auto it = links_.lower_bound(path + "/"); it != links_.end() && it->first.starts_with(path + "/");)
      it = links_.erase(it);
    return {};
  }

  // Links set with SetLink are followed (the last part's, as far as they go).
  Result<std::string> RealPath(const std::string& path) override {
    std::lock_guard g(mu_);
    std::string p = follow(go::CleanPath(path));
    if (!files_.contains(p)) return Fail(ErrorKind::NotFound, "realpath " + path + ": no such file or directory");
    return p;
  }

  Result<std::string> ReadHead(const std::string& path, size_t limit) override {
    std::lock_guard g(mu_);
    auto it = files_.find(follow(path));
    if (it == files_.end()) return Fail(ErrorKind::NotFound, "open " + path + ": no such file or directory");
    if (it->second.dir || it->second.special)
      return Fail(ErrorKind::Internal, "read " + path + ": keine reguläre Datei");
    return it->second.data.substr(0, limit);
  }

  Result<std::string> ReadLink(const std::string& path) override {
    std::lock_guard g(mu_);
    if (auto it = links_.find(path); it != links_.end()) return it->second;
    if (files_.contains(path)) return Fail(ErrorKind::Internal, "readlink " + path + ": Invalid argument");
    return Fail(ErrorKind::NotFound, "readlink " + path + ": No such file or directory");
  }

  // A process exists while its folder /proc/<pid> does.
  Status Signal(int pid, int sig) override {
    std::lock_guard g(mu_);
    if (!files_.contains("/proc/" + std::to_string(pid))) return Fail(ErrorKind::NotFound, "No such process");
    signals_.push_back({pid, sig});
    return {};
  }

  // ---- more set-up and records ----

  // A symbolic link at path pointing to target (relative to path's folder
  // unless absolute); reading through it reaches the target.
  void SetLink(const std::string& path, std::string target) {
    std::lock_guard g(mu_);
    links_[path] = std::move(target);
    makeParents(path);
  }
  // Something at path that is no regular file (a FIFO, a device).
  void SetSpecial(const std::string& path) {
    std::lock_guard g(mu_);
    files_[path] = {"", 0600, false, true};
    makeParents(path);
  }
  // Every signal sent, as (pid, signal), in order.
  std::vector<std::pair<int, int>> Signals() const {
    std::lock_guard g(mu_);
    return signals_;
  }

 private:
  struct entry {
    std::string data;
    mode_t mode = 0644;
    bool dir = false;
    bool special = false;  // neither file nor folder: read by nothing
  };

  // The path after following links (at most 8 in a row).
  std::string follow(std::string path) const {
    for (int i = 0; i < 8; ++i) {
      auto it = links_.find(path);
      if (it == links_.end()) break;
      path = it->second.starts_with("/") ? it->second : go::Dir(path) + "/" + it->second;
      path = go::CleanPath(path);
    }
    return path;
  }

  Result<std::string> lookPath(const std::string& prog) const {
    if (prog.find('/') != std::string::npos) {
      if (progs_.contains(prog)) return prog;
      return Fail("exec: " + go::Quote(prog) + ": no such file or directory");
    }
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      std::string cand = std::string(dir) + "/" + prog;
      if (progs_.contains(cand)) return cand;
    }
    return Fail("exec: " + go::Quote(prog) + ": executable file not found in $PATH");
  }

  Result<ProgReply> call(const std::string& prog, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, bool query) {
    Script f;
    {
      std::lock_guard g(mu_);
      calls_.push_back({prog, args, env, query});
      auto path = lookPath(prog);
      if (!path) return std::unexpected(path.error());
      f = progs_.at(*path);
    }
    return f(args);  // outside the lock: a script may look at the machine
  }

  void makeParents(const std::string& path, mode_t mode = 0755) {
    for (std::string d = go::Dir(path); d != "/" && d != "." && !files_.contains(d); d = go::Dir(d))
      files_[d] = {"", mode, true};
  }
  bool hasChildren(const std::string& dir) const {
    auto it = files_.upper_bound(dir + "/");
    return it != files_.end() && it->first.starts_with(dir + "/");
  }

  mutable std::mutex mu_;
  std::map<std::string, entry> files_;
  std::map<std::string, Script> progs_;
  std::vector<MachineCall> calls_;
  std::vector<std::string> writes_;
  std::map<std::string, std::string> links_;
  std::vector<std::pair<int, int>> signals_;
};

}  // namespace panel::testing
