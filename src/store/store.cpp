#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"

namespace panel::store {

namespace {

constexpr const char* kFileName = "store.json";
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;

// Creates dir and its missing parents with mode; existing ones keep theirs.
Status mkdirAll(const std::string& dir, mode_t mode) {
  std::string failed;
  int err = MkdirAllErrno(go::CleanPath(dir), mode, &failed);
  if (err == ENOTDIR) return Failf("{} ist kein Verzeichnis", failed);
  if (err != 0) return Failf("Verzeichnis {} kann nicht angelegt werden: {}", failed, ErrnoText(err));
  return {};
}

// Reads the whole file; nullopt when it does not exist. A link in its place
// is refused: root (admin passwd) reads and then rewrites this file.
Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Failf("{} kann nicht gelesen werden: {}", path, ErrnoText(errno));
  }
  Fd owned(fd);
  auto out = ReadFdLimit(fd, static_cast<size_t>(-1));
  if (!out) return Failf("{} kann nicht gelesen werden: {}", path, out.error().text);
  return std::optional<std::string>(std::move(*out));
}

// One step per older schema number; index i lifts schema i to i+1. Every
// format change so far was compatible, so all steps leave the data as it is.
using migration = void (*)(Data&);
constexpr std::array<migration, kSchema> kMigrations = {
    [](Data&) {}, [](Data&) {}, [](Data&) {}, [](Data&) {}, [](Data&) {},
};

}  // namespace

// ---- operations on Data -----------------------------------------------------

void Data::Log(const std::string& user, const std::string& text) {
  Activity.insert(Activity.begin(), store::Activity{clock(), user, text});
  if (Activity.size() > kMaxActivity) Activity.resize(kMaxActivity);
}

int Data::FindServer(const std::string& id) const {
  for (size_t i = 0; i < Servers.size(); ++i)
    if (Servers[i].ID == id) return static_cast<int>(i);
  return -1;
}

int Data::FindDomain(const std::string& name) const {
  for (size_t i = 0; i < Domains.size(); ++i)
    if (Domains[i].Name == name) return static_cast<int>(i);
  return -1;
}

int Data::FindDB(const std::string& name) const {
  for (size_t i = 0; i < DBs.size(); ++i)
    if (DBs[i].Name == name) return static_cast<int>(i);
  return -1;
}

void Data::SortDomains() {
  std::stable_sort(Domains.begin(), Domains.end(),
                   [](const Domain& a, const Domain& b) { return a.Name < b.Name; });
}

void Data::PruneSessions() {
  Time now = clock();
  std::erase_if(Sessions, [&](const auto& kv) { return kv.second.Expires.Before(now); });
}

// ---- Store ------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Clock clock) {
  if (auto s = mkdirAll(dir, kDirMode); !s) return std::unexpected(s.error());
  std::unique_ptr<Store> s(new Store());
  s->path_ = go::JoinPath({dir, kFileName});

  auto content = readFile(s->path_);
  if (!content) return std::unexpected(content.error());
  Data d;
  if (content->has_value()) {
    if (auto st = json::Unmarshal(**content, d); !st)
      return Failf("store.json ist beschädigt: {}", st.error().text);
  }
  if (d.Schema > kSchema) return Fail("store.json stammt von einer neueren Version");
  while (d.Schema < kSchema) {
    // A negative number counts as the oldest format.
    if (d.Schema < 0) d.Schema = 0;
    kMigrations[static_cast<size_t>(d.Schema)](d);
    ++d.Schema;
  }
  d.clock = clock ? std::move(clock) : SystemClock();
  s->data_ = std::move(d);
  if (auto st = s->write(s->encode(), ++s->encoded_seq_); !st) return std::unexpected(st.error());
  return s;
}

Status Store::Update(const std::function<Status(Data&)>& fn) {
  std::string text;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (auto st = fn(data_); !st) return st;
    text = encode();
    seq = ++encoded_seq_;
  }
  return write(std::move(text), seq);
}

void Store::View(const std::function<void(const Data&)>& fn) const {
  std::lock_guard lock(mu_);
  fn(data_);
}

std::string Store::encode() {
  // Reserving about the last size spares the encoder its repeated growth.
  json::Encoder e("  ");
  e.out().reserve(last_size_ + last_size_ / 8 + 4096);
  json::Encode(e, data_);
  last_size_ = e.out().size();
  return std::move(e.out());
}

// Writes the encoded state number seq. States are numbered in the order they
// were made under the data lock; a state older than the one already on disk
// is skipped, because the newer file holds every change the older one has.
// So an Update returns success only once a file containing its change is
// durable, and the file never goes back to an older state.
Status Store::write(std::string text, uint64_t seq) {
  std::lock_guard lock(write_mu_);
  if (seq <= written_seq_) return {};
  auto st = ReplaceFile(path_, text, kFileMode);
  if (st) written_seq_ = seq;
  return st;
}

}  // namespace panel::store
