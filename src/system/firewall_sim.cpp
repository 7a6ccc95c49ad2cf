// The test-mode simulation of ufw: a small JSON file that the firewall pages
// read and change instead of the real firewall.
#include "system/firewall_internal.h"

#include <mutex>

#include <fmt/format.h>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/json.h"
#include "core/paths.h"

namespace panel::system {

namespace {

// Every change is read, modified and written under this lock, so two
// requests in parallel cannot lose each other's rule.
std::mutex& simMu() {
  static std::mutex mu;
  return mu;
}

// The simulation file is small; anything larger is not one of ours.
constexpr size_t kSimMaxBytes = 4 << 20;

fwSim loadLocked() {
  fwSim sim;
  auto text = ReadFileLimit(simFile(), kSimMaxBytes + 1);
  if (!text || text->size() > kSimMaxBytes) return sim;
  fwSim read;
  if (!json::Unmarshal(*text, read)) return sim;
  return read;
}

void saveLocked(bool active, const std::vector<std::string>& rules) {
  (void)WriteFileAtomic(simFile(), json::Marshal(fwSim{active, rules}), 0644);
}

// Go's %-26s: pads by characters, not bytes.
std::string padRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

}  // namespace

std::string simFile() { return go::JoinPath({paths::Data(), "firewall-test.json"}); }

fwSim loadSim() {
  std::lock_guard lk(simMu());
  return loadLocked();
}

void simAdd(const std::string& dest, const std::string& action, const std::string& src,
            const std::string& comment, bool front) {
  std::string entry = dest + "|" + action + "|" + src + "|" + comment;
  std::lock_guard lk(simMu());
  fwSim sim = loadLocked();
  for (const auto& r : sim.Rules) {
    if (r == entry) return;
  }
  if (front) sim.Rules.insert(sim.Rules.begin(), entry);
  else sim.Rules.push_back(entry);
  saveLocked(sim.Active, sim.Rules);
}

bool simRemove(int num) {
  std::lock_guard lk(simMu());
  fwSim sim = loadLocked();
  if (num < 1 || static_cast<size_t>(num) > sim.Rules.size()) return false;
  sim.Rules.erase(sim.Rules.begin() + (num - 1));
  saveLocked(sim.Active, sim.Rules);
  return true;
}

void simSetActive(bool active) {
  std::lock_guard lk(simMu());
  fwSim sim = loadLocked();
  saveLocked(active, sim.Rules);
}

std::string simText(const fwSim& sim) {
  std::string out;
  if (sim.Active) out += "Status: active\n";
  int n = 0;
  for (const auto& rule : sim.Rules) {
    // Every stored entry has four fields; a hand-edited one is padded out.
    auto f = go::Split(rule, "|");
    f.resize(std::max<size_t>(f.size(), 4));
    std::string comment = f[3];
    for (size_t i = 4; i < f.size(); ++i) comment += "|" + f[i];
    out += fmt::format("[{:>2}] {} {} IN    {}", ++n, padRight(f[0], 26), f[1], padRight(f[2], 26));
    if (!comment.empty()) out += " # " + comment;
    out += "\n";
  }
  return out;
}

}  // namespace panel::system
