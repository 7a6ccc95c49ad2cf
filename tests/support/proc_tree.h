#pragma once
// A throw-away /proc and /etc tree for the resource tests (stats), with a
// clock the test moves by hand.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "stats/procfs.h"

namespace panel::stats::testing {

class ProcTree {
 public:
  ProcTree() {
    char tmpl[] = "/tmp/stats-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/proc");
    std::filesystem::create_directories(root_ + "/etc");
  }
  ~ProcTree() { std::filesystem::remove_all(root_); }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  const std::string& Root() const { return root_; }
  // Writes proc/<rel> (or etc/<rel> with Etc).
  void Proc(const std::string& rel, const std::string& text) const { write(root_ + "/proc/" + rel, text); }
  void Etc(const std::string& rel, const std::string& text) const { write(root_ + "/etc/" + rel, text); }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(root_ + "/proc/" + rel); }

  // A source on this tree at the test's clock; the root file system is
  // fs_total/fs_used and waiting calls on_sleep.
  Source Src() {
    Source s;
    s.proc = root_ + "/proc";
    s.etc = root_ + "/etc";
    s.clock = [this] { return now; };
    s.sleep = [this](std::chrono::milliseconds d) {
      now = now.Add(d);
      if (on_sleep) on_sleep();
    };
    s.rootFS = [this]() -> std::optional<FSFigures> {
      if (fs_total == 0) return std::nullopt;
      return FSFigures{fs_total, fs_used};
    };
    s.cpus = [] { return 4; };
    return s;
  }

  Time now = Time::UnixUTC(1'700'000'000);
  uint64_t fs_total = 0, fs_used = 0;
  std::function<void()> on_sleep;

 private:
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string root_;
};

}  // namespace panel::stats::testing
