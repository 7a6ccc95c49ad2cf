// Unpacking an archive that lies in a game server's folder, into a folder of
// the same server, as a job: the archive is opened as a regular file with one
// link (never through a link, never a pipe), the target folder without
// following links, and the safe unpackers write below it, every new entry
// given to the folder's owner. The unpacked size is known before a byte is
// written and must fit the free space.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "game/agent/files.h"
#include "game/agent/safedir.h"
#include "game/agent/tarball.h"
#include "game/agent/unzip.h"

namespace panel::game::agent {
namespace {

// Largest unpacked size of one archive.
constexpr uint64_t kMaxUnpackBytes = 20ull << 30;
const std::string kTooBig = "Archiv ist entpackt größer als 20 GB";

enum class kind { zip, tgz, none };

kind archiveKind(std::string_view name) {
  std::string n = go::ToLower(name);
  if (n.ends_with(".zip")) return kind::zip;
  if (n.ends_with(".tar.gz") || n.ends_with(".tgz")) return kind::tgz;
  return kind::none;
}

// The bytes the archive on fd says it holds unpacked (fd's offset is left at 0).
Result<uint64_t> unpackedSize(int fd, kind k) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail("dup: " + ErrnoText(errno));
  uint64_t total = 0;
  if (k == kind::zip) {
    int zerr = 0;
    zip_t* z = zip_fdopen(dup, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
    if (!z) {
      ::close(dup);
      return Fail("keine gültige ZIP-Datei");
    }
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        if (st.size > kMaxUnpackBytes - std::min(total, kMaxUnpackBytes)) {
          zip_discard(z);
          return Fail(kTooBig);
        }
        total += st.size;
      }
    }
    zip_discard(z);
  } else {
    UntarOptions o;
    o.limit = kMaxUnpackBytes;
    o.tooBig = kTooBig;
    o.measureOnly = true;
    auto r = untarSafeAt(dup, -1, "", o);
    if (!r) return std::unexpected(r.error());
    total = r->bytes;
  }
  ::lseek(fd, 0, SEEK_SET);
  return total;
}

}  // namespace

Result<panel::agent::JobStarted> filesUnpackAction(Machine&, bool, std::string_view params) {
  FileUnpackParams p;
  if (auto s = panel::agent::Decode(params, p); !s) return std::unexpected(s.error());
  auto root = openServerRoot(p.ID);
  if (!root) return std::unexpected(root.error());
  auto from = splitRelPath(p.Path);
  if (!from) return std::unexpected(from.error());
  if (from->empty()) return Fail("ungültiger Pfad");
  const kind k = archiveKind(from->back());
  if (k == kind::none) return Fail("nur .zip, .tar.gz und .tgz können entpackt werden");
  auto srcDir = openDirAt(root->fd, *from, from->size() - 1);
  if (!srcDir) return std::unexpected(srcDir.error());
  struct stat st{};
  auto archive = openRegularAt(srcDir->fd, from->back(), &st);
  if (!archive) return std::unexpected(archive.error());
  auto to = splitRelPath(p.Dest);
  if (!to) return std::unexpected(to.error());
  auto dest = openDirAt(root->fd, *to, to->size());
  if (!dest) return std::unexpected(dest.error());
  auto need = unpackedSize(archive->fd, k);
  if (!need) return std::unexpected(need.error());
  if (auto s = checkSpace(dest->fd, *need); !s) return std::unexpected(s.error());
  struct stat rs{};
  ::fstat(root->fd, &rs);
  Owner owner;
  owner.uid = rs.st_uid;
  owner.gid = rs.st_gid;

  auto arc = std::make_shared<Fd>(std::move(*archive));
  auto dst = std::make_shared<Fd>(std::move(*dest));
  const std::string name = from->back();
  const std::string destName = p.Dest.empty() ? "/" : "/" + go::Join(*to, "/");
  const uint64_t bytes = *need;
  std::string job = panel::agent::StartJob(
      "gs.files.unpack", "„" + name + "“ entpacken",
      [arc, dst, k, name, destName, bytes, owner](panel::agent::Writer& w) -> panel::agent::JobResult {
        w.Write("Entpacke " + name + " nach " + destName + " (" + std::to_string(bytes >> 20) + " MB)\n");
        int fd = arc->release();
        int files = 0;
        if (k == kind::zip) {
          auto r = unzipSafeAt(fd, dst->fd, destName, kMaxUnpackBytes, kTooBig, owner);
          if (!r) return std::unexpected(r.error());
          files = *r;
        } else {
          UntarOptions o;
          o.limit = kMaxUnpackBytes;
          o.tooBig = kTooBig;
          o.owner = owner;
          auto r = untarSafeAt(fd, dst->fd, destName, o);
          if (!r) return std::unexpected(r.error());
          files = r->files;
        }
        w.Write(std::to_string(files) + " Dateien entpackt\n");
        return panel::agent::JobNull();
      });
  return panel::agent::JobStarted{job};
}

}  // namespace panel::game::agent
