// The wire bytes of the system records the web panel sends. The routes once
// spelled the service and power keys "Name" and "Op"; the agent matches keys
// case-insensitively, so what earlier panels sent still reads the same.
#include <gtest/gtest.h>

#include "agent/records.h"
#include "agent/registry.h"
#include "system/apt_records.h"
#include "system/net_records.h"
#include "system/services_records.h"
#include "system/sysinfo_records.h"

namespace panel::system {
namespace {

TEST(SystemRecords, WireBytes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {json::Marshal(ServiceParams{"ssh", "restart"}), R"({"name":"ssh","op":"restart"})"},
      {json::Marshal(ServiceNameParams{"ssh"}), R"({"name":"ssh"})"},
      {json::Marshal(PowerParams{"reboot"}), R"({"op":"reboot"})"},
      {json::Marshal(KillParams{42, "KILL"}), R"({"pid":42,"signal":"KILL"})"},
      {json::Marshal(ExtraParams{"eth0", {"10.0.0.2/24"}}), R"({"iface":"eth0","addrs":["10.0.0.2/24"]})"},
      {json::Marshal(agent::OkReply{}), R"({"ok":true})"},
      {json::Marshal(agent::IDParams{"3fa91c"}), R"({"id":"3fa91c"})"},
      {json::Marshal(agent::JobStarted{"1797422400-1"}), R"({"job":"1797422400-1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SystemRecords, EarlierSpellingsReadTheSame) {
  ServiceParams s;
  ASSERT_TRUE(agent::Decode(R"({"Name":"fail2ban","Op":"restart"})", s));
  EXPECT_EQ(s.Name, "fail2ban");
  EXPECT_EQ(s.Op, "restart");
  ServiceNameParams n;
  ASSERT_TRUE(agent::Decode(R"({"Name":"ssh","Op":""})", n));
  EXPECT_EQ(n.Name, "ssh");
  PowerParams p;
  ASSERT_TRUE(agent::Decode(R"({"Op":"cancel"})", p));
  EXPECT_EQ(p.Op, "cancel");
}

}  // namespace
}  // namespace panel::system
