#pragma once
// A scripted agent for route tests: hand it to web::Server in place of the
// socket client, script the reply of each action and look at the calls the
// routes made.
//
//   #include "support/fake_agent.h"          // link the test with panel_testsupport
//   auto agent = std::make_shared<panel::testing::FakeAgent>();
//   agent->Reply("job.list", R"([{"id":"1-1"}])");
//   agent->Fail("gs.status", Error("Server nicht gefunden", ErrorKind::NotFound));
//   agent->On("gs.log", [](const auto& params) -> Result<std::string> { ... });
//   web::Server s(std::move(store), Product{}, clock, agent);
//   ... run a handler ...
//   EXPECT_EQ(agent->Calls("gs.status")[0].params, R"({"id":"abc"})");
//
// An action without a script answers as an agent that cannot be reached.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/client.h"

namespace panel::testing {

struct AgentCall {
  std::string action;
  std::optional<std::string> params;  // JSON text as sent; nullopt for none
};

class FakeAgent : public agent::Client {
 public:
  using Script = std::function<Result<std::string>(const std::optional<std::string>& params)>;

  // Every call of action succeeds with data (JSON text; "" for no data).
  void Reply(const std::string& action, std::string data) {
    On(action, [data = std::move(data)](const auto&) -> Result<std::string> { return data; });
  }
  // Every call of action fails with e.
  void Fail(const std::string& action, Error e) {
    On(action, [e = std::move(e)](const auto&) -> Result<std::string> { return std::unexpected(e); });
  }
  // The n-th call answers replies[n-1]; calls past the end answer the last.
  void Sequence(const std::string& action, std::vector<Result<std::string>> replies) {
    auto seq = std::make_shared<std::vector<Result<std::string>>>(std::move(replies));
    auto n = std::make_shared<size_t>(0);
    On(action, [seq, n](const auto&) { return (*seq)[std::min((*n)++, seq->size() - 1)]; });
  }
  // The reply is computed from the parameters.
  void On(const std::string& action, Script f) {
    std::lock_guard g(mu_);
    scripts_[action] = std::move(f);
  }

  // The action answers as an agent that cannot be reached again.
  void Forget(const std::string& action) {
    std::lock_guard g(mu_);
    scripts_.erase(action);
  }
  void ClearCalls() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

  std::vector<AgentCall> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<AgentCall> Calls(const std::string& action) const {
    auto all = Calls();
    std::erase_if(all, [&](const AgentCall& c) { return c.action != action; });
    return all;
  }

  Status CallRaw(std::string_view action, const std::optional<std::string>& params, std::string* data) override {
    Script f;
    {
      std::lock_guard g(mu_);
      calls_.push_back({std::string(action), params});
      auto it = scripts_.find(std::string(action));
      if (it == scripts_.end())
        return panel::Fail(ErrorKind::Unavailable,
                           "Agent nicht erreichbar (kein Skript für " + std::string(action) + ")");
      f = it->second;
    }
    auto r = f(params);
    if (!r) return std::unexpected(r.error());
    if (data) *data = std::move(*r);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<AgentCall> calls_;
};

}  // namespace panel::testing
