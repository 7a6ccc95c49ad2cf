// The statistics routes of the real executable: made-up history, live
// figures, the process list, and the history saved when serve is stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api_harness.h"
#include "core/fsutil.h"
#include "stats/history.h"
#include "web/routes_system.h"

namespace panel::webtest {
namespace {

const char* kPw = "richtig-geheim-1";

using History = web::StatsReply;
using Procs = web::ProcsReply;

TEST(ApiStats, HistoryRangesProcessesAndTheSaveAtStop) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  // The variable is set before Start because only the started executable reads it; the second
  // panel below is started without it.
  p.SetEnv("PANEL_TEST_STATS=1");
  p.Start();
  auto cookie = p.Login("admin", kPw);
  // Without a session cookie the statistics route answers 401.
  EXPECT_EQ(p.Get("/api/stats/server").status, 401);

  // Each query with an inclusive lower and upper bound on the number of returned points; the empty
  // query must land in the same 60 to 61 band as range=2h.
  struct {
    const char* query;
    size_t min, max;
  } ranges[] = {{"", 60, 61}, {"?range=2h", 60, 61}, {"?range=24h", 480, 481}, {"?range=7d", 671, 672},
                {"?range=30d", 2879, 2880}};
  for (const auto& c : ranges) {
    auto r = p.Get(std::string("/api/stats/server") + c.query, cookie);
    ASSERT_EQ(r.status, 200) << c.query;
    History h;
    ASSERT_TRUE(json::Unmarshal(r.body, h)) << r.body.substr(0, 200);
    EXPECT_GE(h.Points.size(), c.min) << c.query;
    EXPECT_LE(h.Points.size(), c.max) << c.query;
    // The disk total must be this exact figure in every range, while the live memory and kernel
    // fields are only checked as present.
    EXPECT_EQ(h.Totals.Disk, 85899345920u) << c.query;
    EXPECT_GT(h.Now.MemTotal, 0u);
    EXPECT_FALSE(h.Now.Kernel.empty());
  }

  auto t = p.Get("/api/stats/top", cookie);
  ASSERT_EQ(t.status, 200);
  Procs procs;
  ASSERT_TRUE(json::Unmarshal(t.body, procs));
  EXPECT_GT(procs.Procs.size(), 0u);
  // The process list must hold between 1 and 12 entries.
  EXPECT_LE(procs.Procs.size(), 12u);

  // SIGTERM saves the history before the process ends
  const std::string file = p.Dir("data") + "/stats/server.json";
  // The file must not exist while serve runs, so finding it after Stop shows that it was written
  // at shutdown.
  EXPECT_FALSE(std::filesystem::exists(file));
  p.Stop();
  // Reads at most 8 << 20 bytes, which is 8388608; an empty result fails the next assertion.
  auto text = ReadFileLimit(file, 8 << 20);
  ASSERT_TRUE(text);
  stats::History saved;
  ASSERT_TRUE(json::Unmarshal(*text, saved));
  // The saved history must have exactly 1441 fine and 2880 coarse samples; 2880 is also the upper
  // bound checked for range=30d.
  EXPECT_EQ(saved.Fine.size(), 1441u);
  EXPECT_EQ(saved.Coarse.size(), 2880u);

  // and the next start reads it back without made-up figures
  Panel again;
  // The second panel has its own directory, and the saved file is copied in before Start so it is
  // read at startup; without PANEL_TEST_STATS, 480 or more points for 24h can only come from that
  // file.
  std::filesystem::create_directories(again.Dir("data") + "/stats");
  std::filesystem::copy_file(file, again.Dir("data") + "/stats/server.json");
  again.WriteStore(Panel::WithAdmin(kPw));
  again.Start();
  auto r = again.Get("/api/stats/server?range=24h", again.Login("admin", kPw));
  History h;
  ASSERT_TRUE(json::Unmarshal(r.body, h));
  EXPECT_GE(h.Points.size(), 480u);
}

}  // namespace
}  // namespace panel::webtest
