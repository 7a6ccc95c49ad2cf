// Measures gs.status for many servers on a real systemd: one systemctl
// process per unit against one batched call for all units. Run inside the
// box as root with the units redazedivu-gs-b00000 … installed.
//
//   gamestatus_bench [SERVERS] [ROUNDS]
//
// Prints the median time of each way and their ratio; exits 1 when the two
// replies differ.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/machine.h"
#include "core/json.h"
#include "game/agent/running.h"

using panel::game::agent::busUnitProps;
using panel::game::agent::statusBatch;
using panel::game::agent::statusEach;

template <class F>
double medianMs(int rounds, F f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int main(int argc, char** argv) {
  int servers = argc > 1 ? std::atoi(argv[1]) : 50;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> ids;
  for (int i = 0; i < servers; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "b%05d", i);
    ids.push_back(id);
  }
  panel::agent::Machine& m = panel::agent::Host();
  std::string each = panel::json::Marshal(statusEach(m, ids));
  std::string batch = panel::json::Marshal(statusBatch(m, ids, busUnitProps));
  double e = medianMs(rounds, [&] { statusEach(m, ids); });
  double b = medianMs(rounds, [&] { statusBatch(m, ids, busUnitProps); });
  std::printf("gs.status for %d servers, median of %d rounds\n", servers, rounds);
  std::printf("  one systemctl per unit: %8.1f ms\n", e);
  std::printf("  one batched systemctl:  %8.1f ms\n", b);
  std::printf("  batched / per unit:     %8.3f\n", b / e);
  if (each != batch) {
    std::printf("replies differ:\n  per unit: %s\n  batched:  %s\n", each.c_str(), batch.c_str());
    return 1;
  }
  std::printf("replies identical (%zu bytes)\n", batch.size());
  return 0;
}
