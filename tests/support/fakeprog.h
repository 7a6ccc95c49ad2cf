#pragma once
// Fake programs for tests: stub executables, alone on PATH, that record how
// they were called and answer with canned output and a chosen exit status.
// PATH holds only the fakes' folder, so a program that was not faked is not
// found instead of running for real.
//
//   #include "support/fakeprog.h"            // link the test with panel_fakeprog
//   panel::testing::FakeProgs fake;           // temp bin dir, the only PATH entry
//   fake.Add("ufw", {.out = "Status: inactive\n"});
//   fake.Add("apt-get", {.err = "E: broken\n", .status = 100});
//   fake.AddSequence("systemctl", {{.out = "inactive"}, {.out = "active"}});  // n-th call, last repeats
//   ... run the code under test (in this process or a child that inherits PATH) ...
//   EXPECT_EQ(fake.CommandLines(), (std::vector<std::string>{"ufw --force enable", "apt-get -y install x"}));
//   auto calls = fake.Calls("ufw");          // exact argv (argv[0] = name) and stdin per call
//
// Every call is recorded in global order; argv is stored NUL-separated, so any
// argument (spaces, newlines) comes back exactly. Stdin is read to its end and
// kept, unless the reply says no_stdin (for callers that keep stdin open).
// A reply with sleep_ms makes the fake run that long after printing (time-outs).
// PATH is restored and the directory removed when the object goes away.
// The stub needs no test process: Dir() can be put on PATH of any program,
// e.g. the real executable started as a child, or bound into the test box.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef PANEL_FAKEPROG_STUB
#error "link the test with panel_fakeprog"
#endif

namespace panel::testing {

struct FakeReply {
  std::string out;    // written to stdout first
  std::string err;    // then to stderr
  int status = 0;     // exit status
  int sleep_ms = 0;   // stays alive this long after printing
  bool no_stdin = false;
};

struct FakeCall {
  std::vector<std::string> argv;  // argv[0] is the program name
  std::string stdin_data;
  std::string CommandLine() const {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

class FakeProgs {
 public:
  FakeProgs() {
    std::string base = std::filesystem::temp_directory_path() / "fakeprog-XXXXXX";
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = base;
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::create_directory(dir_ + "/calls");
    const char* p = std::getenv("PATH");
    had_path_ = p != nullptr;
    old_path_ = p ? p : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeProgs() {
    if (had_path_) ::setenv("PATH", old_path_.c_str(), 1);
    else ::unsetenv("PATH");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeProgs(const FakeProgs&) = delete;
  FakeProgs& operator=(const FakeProgs&) = delete;

  const std::string& Dir() const { return dir_; }

  // Installs (or reconfigures) the fake `name`; every call answers r.
  void Add(const std::string& name, const FakeReply& r = {}) { AddSequence(name, {r}); }

  // The n-th call answers replies[n-1]; calls past the end answer the last one.
  void AddSequence(const std::string& name, const std::vector<FakeReply>& replies) {
    std::string pdir = dir_ + "/" + name + ".d";
    std::error_code ec;
    std::filesystem::remove_all(pdir, ec);
    std::filesystem::create_directories(pdir + "/calls");
    for (size_t i = 0; i < replies.size(); ++i) {
      std::string sfx = i + 1 == replies.size() ? "" : "." + std::to_string(i + 1);
      const auto& r = replies[i];
      write(pdir + "/out" + sfx, r.out);
      write(pdir + "/err" + sfx, r.err);
      write(pdir + "/status" + sfx, std::to_string(r.status));
      write(pdir + "/sleep_ms" + sfx, std::to_string(r.sleep_ms));
    }
    if (replies.back().no_stdin) write(pdir + "/nostdin", "");
    std::string script = dir_ + "/" + name;
    write(script, "#!/bin/sh\nexec " + shQuote(PANEL_FAKEPROG_STUB) + " " + shQuote(dir_) + " " + shQuote(name) +
                      " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
  }

  // Every recorded call in the order the calls started.
  std::vector<FakeCall> Calls() const {
    std::vector<FakeCall> out;
    for (int n = 1;; ++n) {
      std::string c = dir_ + "/calls/" + std::to_string(n);
      if (::access(c.c_str(), F_OK) != 0) break;
      FakeCall call;
      std::string raw = read(c + "/argv");
      size_t start = 0;
      for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == '\0') {
          call.argv.push_back(raw.substr(start, i - start));
          start = i + 1;
        }
      call.stdin_data = read(c + "/stdin");
      out.push_back(std::move(call));
    }
    return out;
  }

  std::vector<FakeCall> Calls(const std::string& name) const {
    auto all = Calls();
    std::erase_if(all, [&](const FakeCall& c) { return c.argv.empty() || c.argv[0] != name; });
    return all;
  }

  // Each call as "name arg1 arg2" (for quick comparisons; use Calls for exact argv).
  std::vector<std::string> CommandLines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.CommandLine());
    return out;
  }

  // Forgets every recorded call (replies stay).
  void ClearCalls() {
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/calls", ec);
    std::filesystem::create_directory(dir_ + "/calls");
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.is_directory() && e.path().extension() == ".d") {
        std::filesystem::remove_all(e.path() / "calls", ec);
        std::filesystem::create_directory(e.path() / "calls");
      }
  }

 private:
  static void write(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string shQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace panel::testing
