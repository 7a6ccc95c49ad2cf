/*
 * Implements the Machine interface for the real host with POSIX calls and std::filesystem, plus
 * the Host() switch that tests can redirect. Each method turns a failed call into an error. ENOENT
 * (ESRCH for Signal) becomes ErrorKind::NotFound and anything else becomes ErrorKind::Internal,
 * with errno saved before another call can change it. Host() returns one function-local
 * RealMachine unless ScopedHost has set g_override; guards nest because each one restores the
 * pointer it found.
 */
#include "agent/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/fd.h"
#include "core/fsutil.h"

namespace panel::agent {

// RealMachine::Run and ::Query live in runner.cpp beside the runner.

Result<std::string> RealMachine::ReadFile(const std::string& path, size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "open {}: {}", path, ErrnoText(err));
  }
  // Reads one byte past max, so a file of exactly max bytes passes and a longer one arrives as
  // max+1 bytes and is refused below. Example: with max 3, a 4-byte file reads 4 bytes, and 4 > 3
  // fails. A max of SIZE_MAX is passed as is, because max+1 would wrap to 0.
  auto out = ReadFdLimit(fd.fd, max == static_cast<size_t>(-1) ? max : max + 1);
  if (!out) return Failf(ErrorKind::Internal, "read {}: {}", path, out.error().text);
  if (out->size() > max) return Failf(ErrorKind::Internal, "read {}: Datei ist größer als {} Bytes", path, max);
  return out;
}

Status RealMachine::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode);
}

Status RealMachine::Remove(const std::string& path) {
  // A missing path counts as success, so removing twice is harmless. std::remove deletes a file or
  // an empty folder; a folder with entries fails as Internal.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return Failf(ErrorKind::Internal, "remove {}: {}", path, ErrnoText(errno));
  return {};
}

Status RealMachine::Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return Failf(ErrorKind::Internal, "rename {} {}: {}", from, to, ErrnoText(errno));
  return {};
}

Status RealMachine::MkdirAll(const std::string& dir, mode_t mode) { return panel::MkdirAll(dir, mode); }

Result<FileInfo> RealMachine::Stat(const std::string& path) {
  struct stat st{};
  // lstat, not stat, so a link is reported as a link rather than as its target.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "lstat {}: {}", path, ErrnoText(err));
  }
  FileInfo fi;
  fi.dir = S_ISDIR(st.st_mode);
  fi.link = S_ISLNK(st.st_mode);
  fi.regular = S_ISREG(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
  // regular file written with 0600 reports exactly 0600.
  fi.mode = st.st_mode & 07777;
  fi.size = static_cast<uint64_t>(st.st_size);
  return fi;
}

Result<std::vector<std::string>> RealMachine::ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "open {}: {}", dir, ErrnoText(err));
  }
  std::vector<std::string> out;
  // readdir yields entries in no fixed order; the sort after the loop gives the sorted list the
  // interface promises.
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> RealMachine::LookPath(const std::string& prog) { return panel::LookPath(prog); }

Status RealMachine::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "chmod {}: {}", path, ErrnoText(err));
  }
  return {};
}

Status RealMachine::RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; a missing path removes nothing
  // and sets no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return Failf(ErrorKind::Internal, "remove {}: {}", path, ec.message());
  return {};
}

Result<std::string> RealMachine::RealPath(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc, so it is copied into a string
  // and freed here.
  char* p = ::realpath(path.c_str(), nullptr);
  if (!p) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "realpath {}: {}", path, ErrnoText(err));
  }
  std::string out(p);
  std::free(p);
  return out;
}

Result<std::string> RealMachine::ReadHead(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once; it is then
  // refused as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "open {}: {}", path, ErrnoText(err));
  }
  struct stat st{};
  // fstat on the open descriptor checks the very file that was opened, not whatever the path names
  // by now. A FIFO, device or folder is refused before any read.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failf(ErrorKind::Internal, "read {}: keine reguläre Datei", path);
  }
  auto out = ReadFdLimit(fd.fd, limit);
  if (!out) return Failf(ErrorKind::Internal, "read {}: {}", path, out.error().text);
  return out;
}

Result<std::string> RealMachine::ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    int err = errno;
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, "readlink {}: {}", path, ErrnoText(err));
  }
  // readlink writes no terminator, so the string is built from the returned length n.
  return std::string(buf, static_cast<size_t>(n));
}

Status RealMachine::Signal(int pid, int sig) {
  if (::kill(pid, sig) != 0) {
    int err = errno;
    // The error text is the system's reason alone, without the pid; ESRCH means no process has
    // that pid.
    return Fail(err == ESRCH ? ErrorKind::NotFound : ErrorKind::Internal, ErrnoText(err));
  }
  return {};
}

namespace {
Machine* g_override = nullptr;
}  // namespace

Machine& Host() {
  static RealMachine real;
  // The RealMachine is built on first use and lives until the process ends; an override only
  // shadows it.
  return g_override ? *g_override : real;
}

// Saves the override in place, so nested guards unwind in reverse order, each restoring what it
// replaced.
ScopedHost::ScopedHost(Machine& m) : prev_(g_override) { g_override = &m; }
ScopedHost::~ScopedHost() { g_override = prev_; }

}  // namespace panel::agent
