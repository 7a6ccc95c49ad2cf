// Time per dashboard request with 50 game servers whose status comes in one
// batched agent call, against a scripted agent (no socket), so the figure is
// the panel's own work plus the quarter second of the processor measurement.
#include <benchmark/benchmark.h>

#include "support/fake_agent.h"
#include "web/routes_system.h"
#include "support/route_panel.h"

namespace panel::web {
namespace {

struct statusReq {
  std::vector<std::string> IDs;
  template <class V>
  void json(V& v) {
    v("ids", IDs);
  }
};

void BM_Dashboard50Servers(benchmark::State& state) {
  auto agent = std::make_shared<panel::testing::FakeAgent>();
  agent->Reply("services.list",
               R"([{"name":"ssh","active":"active","enabled":"enabled"},{"name":"cron","active":"active","enabled":"enabled"},{"name":"fail2ban","active":"inactive","enabled":"disabled"}])");
  std::string statuses = "{";
  for (int i = 0; i < 50; ++i)
    statuses += fmt::format(R"({}"gs{:04d}":{{"active":"{}","memory":123456789}})", i ? "," : "", i,
                            i % 3 ? "active" : "inactive");
  statuses += "}";
  agent->Reply("gs.status", statuses);
  Product prod;
  // the game product's figures: the records copied under the store's lock,
  // then one status call for all of them
  prod.Dashboard = [](Server& s, boost::json::object& o) {
    statusReq req;
    s.Store().View([&](const store::Data& d) {
      for (const auto& g : d.Servers) req.IDs.push_back(g.ID);
    });
    std::map<std::string, json::Value> st;
    (void)s.Agent().Call("gs.status", req, st);
    int running = 0;
    for (const auto& [id, v] : st)
      if (v.is_object() && v.as_object().contains("active") && v.as_object().at("active") == "active") ++running;
    o["game"] = boost::json::object{{"total", req.IDs.size()}, {"running", running}};
  };
  testing::RoutePanel p(agent, prod);
  (void)p.S().Store().Update([](store::Data& d) -> Status {
    for (int i = 0; i < 50; ++i)
      d.Servers.push_back(store::GameServer{fmt::format("gs{:04d}", i), "Welt", "paper", "1.21", 25565 + i, 2048, {}});
    return {};
  });
  AddDashboardRoutes(p.S(), p.R());
  for (auto _ : state) {
    auto w = p.Do("GET", "/api/dashboard");
    if (w.status != 200 || w.body.find("\"running\":33") == std::string::npos) state.SkipWithError("bad reply");
  }
}
BENCHMARK(BM_Dashboard50Servers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::web

BENCHMARK_MAIN();
