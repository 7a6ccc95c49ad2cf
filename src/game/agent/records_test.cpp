// The wire bytes of the game records the web panel and the agent share, as
// both sides sent them before the records were defined once.
#include <gtest/gtest.h>

#include "game/agent/backup_records.h"
#include "game/agent/records.h"

namespace panel::game::agent {
namespace {

TEST(GameRecords, WireBytes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {json::Marshal(StatusParams{{"3fa91c", "b0b0b0"}}), R"({"ids":["3fa91c","b0b0b0"]})"},
      {json::Marshal(ActionParams{"3fa91c", "restart"}), R"({"id":"3fa91c","op":"restart"})"},
      {json::Marshal(CommandParams{"3fa91c", "say <hi>"}), R"({"id":"3fa91c","cmd":"say \u003chi\u003e"})"},
      {json::Marshal(LogParams{"3fa91c", 200}), R"({"id":"3fa91c","lines":200})"},
      {json::Marshal(DeleteParams{"3fa91c", 25565}), R"({"id":"3fa91c","port":25565})"},
      {json::Marshal(VersionsParams{"paper"}), R"({"game":"paper"})"},
      {json::Marshal(JavaFitParams{"vanilla", "1.21.4"}), R"({"game":"vanilla","version":"1.21.4"})"},
      {json::Marshal(MajorParams{21}), R"({"major":21})"},
      {json::Marshal(Players{2, 20, {"alex", "steve"}}), R"({"online":2,"max":20,"names":["alex","steve"]})"},
      {json::Marshal(CreateJobResult{"1.21.4", ""}), R"({"version":"1.21.4"})"},
      {json::Marshal(CreateJobResult{"1.21.4", "beendet mit Exit-Code 1"}),
       R"({"version":"1.21.4","crash":"beendet mit Exit-Code 1"})"},
      {json::Marshal(BackupParams{"3fa91c", {24, 14, 8}}),
       R"({"id":"3fa91c","keep":{"keep_hourly":24,"keep_daily":14,"keep_weekly":8}})"},
      {json::Marshal(BackupNameParams{"3fa91c", "20261216-120000.tar.gz"}),
       R"({"id":"3fa91c","name":"20261216-120000.tar.gz"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The web panel relays the agent's backup list inside its own reply; the
// times come back as the agent wrote them, offset and fraction included.
TEST(GameRecords, BackupListRelaysUnchanged) {
  const std::string agentBytes =
      R"({"backups":[{"name":"20261216-120000.tar.gz","size":52428800,"time":"2026-12-16T13:00:00.5+01:00"},)"
      R"({"name":"20261215-120000-2.tar.gz","size":1,"time":"2026-12-15T12:00:00Z"}],"free":1073741824})";
  BackupList list;
  ASSERT_TRUE(json::Unmarshal(agentBytes, list));
  EXPECT_EQ(json::Marshal(list), agentBytes);
}

}  // namespace
}  // namespace panel::game::agent
