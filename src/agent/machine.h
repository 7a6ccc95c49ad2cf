#pragma once
// The seam through which agent actions touch the machine: programs, files,
// folders, the program search path and /proc. Actions take a Machine& (the
// registration passes Host()), so their unit tests run on the in-memory fake
// (tests/support/fake_machine.h) without touching PATH or the real file
// system. Test mode is not decided here: an action chooses once, at its top,
// what it does in test mode, and calls the machine only for what it really
// does.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "core/error.h"

namespace panel::agent {

// What Stat reports of a path (links are not followed).
struct FileInfo {
  bool dir = false;
  bool link = false;
  bool regular = false;
  mode_t mode = 0;  // permission bits
  uint64_t size = 0;
};

// Largest file ReadFile and ReadProc hand out by default.
inline constexpr size_t kReadMax = 4u << 20;

class Machine {
 public:
  virtual ~Machine() = default;

  // Runs a program that may change the machine, as agent::Run does: argv
  // only, env holds extra NAME=value entries, live output goes to w (may be
  // null) after a "$ <prog> <args>" line. Returns the combined output,
  // trimmed; a failure reads "<prog>: <last six lines joined by ' | '>".
  virtual Result<std::string> Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                                  const std::vector<std::string>& args) = 0;

  // Runs a read-only program with a time limit, as agent::Query does: *out
  // gets what was collected (trimmed) even when an error is returned.
  virtual Status Query(std::chrono::milliseconds limit, const std::string& prog, const std::vector<std::string>& args,
                       std::string* out) = 0;

  // The content of path (links followed). A missing file is
  // ErrorKind::NotFound; a file longer than max is refused.
  virtual Result<std::string> ReadFile(const std::string& path, size_t max = kReadMax) = 0;

  // Replaces path atomically (see WriteFileAtomic); parents made with 0755.
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;

  // Removes a file or an empty folder; a missing one is no error.
  virtual Status Remove(const std::string& path) = 0;

  // Renames from to to (same file system).
  virtual Status Rename(const std::string& from, const std::string& to) = 0;

  // Makes dir and its missing parents with mode; existing ones keep theirs.
  virtual Status MkdirAll(const std::string& dir, mode_t mode) = 0;

  // What is at path; a missing path is ErrorKind::NotFound.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;

  // The names in dir (without "." and ".."), sorted.
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;

  // The program as it would be started (see panel::LookPath: absolute PATH
  // entries only).
  virtual Result<std::string> LookPath(const std::string& prog) = 0;

  // A file below /proc, e.g. ReadProc("meminfo") or ReadProc("1234/stat").
  Result<std::string> ReadProc(std::string_view rel, size_t max = kReadMax) {
    return ReadFile("/proc/" + std::string(rel), max);
  }

  // Sets the permission bits of path exactly, whatever the umask (links
  // followed, as chmod does); a missing path is ErrorKind::NotFound.
  virtual Status Chmod(const std::string& path, mode_t mode) = 0;

  // Removes path and, for a folder, everything below it (links are removed,
  // never followed); a missing path is no error.
  virtual Status RemoveAll(const std::string& path) = 0;

  // The path with every link resolved (realpath); a missing one is
  // ErrorKind::NotFound.
  virtual Result<std::string> RealPath(const std::string& path) = 0;

  // The first limit bytes of a regular file (links followed). Anything else
  // (a FIFO, a device, a folder) is refused at once, never waited for, so a
  // planted FIFO cannot stall an action. A missing file is
  // ErrorKind::NotFound.
  virtual Result<std::string> ReadHead(const std::string& path, size_t limit) = 0;

  // The target of the symbolic link at path; not a link is an error.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;

  // Sends signal sig to process pid; a missing process is
  // ErrorKind::NotFound. The error text is the system's reason alone.
  virtual Status Signal(int pid, int sig) = 0;
};

// The machine this process runs on.
class RealMachine : public Machine {
 public:
  Result<std::string> Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                          const std::vector<std::string>& args) override;
  Status Query(std::chrono::milliseconds limit, const std::string& prog, const std::vector<std::string>& args,
               std::string* out) override;
  Result<std::string> ReadFile(const std::string& path, size_t max = kReadMax) override;
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status MkdirAll(const std::string& dir, mode_t mode) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::vector<std::string>> ListDir(const std::string& dir) override;
  Result<std::string> LookPath(const std::string& prog) override;
  Status Chmod(const std::string& path, mode_t mode) override;
  Status RemoveAll(const std::string& path) override;
  Result<std::string> RealPath(const std::string& path) override;
  Result<std::string> ReadHead(const std::string& path, size_t limit) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Status Signal(int pid, int sig) override;
};

// The machine actions use: the real one, unless a test put another in place.
Machine& Host();

// Tests: replaces Host() until the guard ends (not thread-safe; set it before
// the code under test starts threads).
class ScopedHost {
 public:
  explicit ScopedHost(Machine& m);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Machine* prev_;
};

}  // namespace panel::agent
