#include "game/agent/userfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/random.h"

namespace panel::game::agent {
namespace {

Fd openFolder(const std::string& dir) {
  return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

Result<std::optional<std::string>> readUserFile(const std::string& dir, const std::string& name, size_t limit) {
  Fd d = openFolder(dir);
  if (!d) return Failf("Serverordner nicht lesbar: {}", ErrnoText(errno));
  Fd fd(::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Failf("{} ist ein Verweis und wird nicht gelesen", name);
    return Failf("{} nicht lesbar: {}", name, ErrnoText(errno));
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return Failf("{} nicht lesbar: {}", name, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} ist keine gewöhnliche Datei und wird nicht gelesen", name);
  // A second name of a file elsewhere (a hard link the game user made) would
  // show that file's content; the game's own files have one name.
  if (st.st_nlink > 1) return Failf("{} hat mehrere harte Verweise und wird nicht gelesen", name);
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Failf("{} ist zu groß ({} Bytes, höchstens {})", name, st.st_size, limit);
  }
  // The file may grow between the check and the read: one byte more than
  // allowed shows it.
  auto text = ReadFdLimit(fd.fd, limit + 1);
  if (!text) return Failf("{} nicht lesbar: {}", name, text.error().text);
  if (text->size() > limit) return Failf("{} ist zu groß (höchstens {} Bytes)", name, limit);
  return std::optional<std::string>(std::move(*text));
}

Status writeUserFile(const std::string& dir, const std::string& name, std::string_view data) {
  Fd d = openFolder(dir);
  if (!d) return Failf("Serverordner nicht erreichbar: {}", ErrnoText(errno));
  struct stat ds{};
  if (::fstat(d.fd, &ds) != 0) return Failf("Serverordner nicht erreichbar: {}", ErrnoText(errno));
  mode_t mode = 0640;
  struct stat old{};
  if (::fstatat(d.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return Failf("{} ist ein Ordner", name);
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  }
  auto rnd = RandomBytes(6);
  if (!rnd) return Fail("Zufallsquelle: " + rnd.error().text);
  const std::string tmp = "." + name + ".tmp-" + HexLower(*rnd);
  Fd out(::openat(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Failf("{} kann nicht geschrieben werden: {}", name, ErrnoText(errno));
  auto fail = [&](int err) -> Status {
    out.reset();
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return Failf("{} kann nicht geschrieben werden: {}", name, ErrnoText(err));
  };
  if (int err = WriteAll(out.fd, data); err != 0) return fail(err);
  // The game runs as the folder's owner and must keep reading and writing
  // its file; the owner is set on the open file, never on a path.
  if (::fchown(out.fd, ds.st_uid, ds.st_gid) != 0 && geteuid() == 0) return fail(errno);
  if (::fchmod(out.fd, mode) != 0) return fail(errno);
  if (::fsync(out.fd) != 0) return fail(errno);
  int fd = out.release();
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return Failf("{} kann nicht geschrieben werden: {}", name, ErrnoText(err));
  }
  if (::renameat(d.fd, tmp.c_str(), d.fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return Failf("{} kann nicht geschrieben werden: {}", name, ErrnoText(err));
  }
  (void)::fsync(d.fd);
  return {};
}

}  // namespace panel::game::agent
