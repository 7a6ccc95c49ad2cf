#pragma once
// The machine's processes with their processor share over one second,
// resident memory, owner and command line, largest consumers first. Reads
// only what /proc shows every user.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "stats/procfs.h"

namespace panel::stats {

inline constexpr std::chrono::milliseconds kTopWindow{1000};
inline constexpr size_t kMaxCmd = 300;  // bytes of the command line shown

struct Proc {
  int PID = 0;
  std::string Name, User;
  double CPU = 0;    // percent of one processor, may pass 100
  uint64_t RSS = 0;  // bytes
  std::string Cmd;
  template <class V>
  void json(V& v) {
    v("pid", PID);
    v("name", Name);
    v("user", User);
    v("cpu", CPU);
    v("rss", RSS);
    v("cmd", Cmd, json::kOmitEmpty);
  }
};

// utime + stime of a /proc/<pid>/stat text; the fields are counted after the
// last ")" since the command name may hold blanks and parentheses.
std::optional<uint64_t> parseStatTicks(std::string_view stat);

struct ProcStatus {
  std::string Name, Uid;
  uint64_t RSS = 0;  // bytes
};
ProcStatus parseStatus(std::string_view status);

// NUL separators as blanks, trimmed, cut to kMaxCmd bytes (on a character
// boundary) plus "…".
std::string cleanCmdline(std::string_view cmdline);

// The name of a user id from a passwd text; the id itself when absent.
std::string passwdName(std::string_view passwd, std::string_view uid);

// Process id → ticks of every process readable now.
std::map<int, uint64_t> procTimes(const Source& src);

// At most n processes, by processor share then resident memory, both
// descending. Takes kTopWindow (through src.Sleep).
std::vector<Proc> Top(const Source& src, size_t n);
std::vector<Proc> Top(size_t n);  // this machine

}  // namespace panel::stats
