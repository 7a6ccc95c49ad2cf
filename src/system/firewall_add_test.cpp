/*
 * Runs checkAdd against a fixed needs list and checks its results. The first two needs, 22/tcp and
 * 9443/tcp, are the protected access ports, and the third is an ordinary need that may be closed.
 * One table lists forms that must be refused with an exact message. The other lists forms that
 * must pass, each compared with the whole argument list ufwAddArgs builds. Because checkAdd
 * returns at its first failing check, a form with several faults shows which check runs first.
 */
#include <gtest/gtest.h>

#include "system/firewall_internal.h"

namespace panel::system {
namespace {

// checkAdd only looks at the first two entries, so the accepted deny of 25565 shows that a third
// need gives no protection.
const std::vector<FWNeed> kNeeds = {{"22/tcp", "SSH"}, {"9443/tcp", "Velmora Zuva"}, {"25565/tcp", "Spiel"}};

TEST(FWAddCheck, RefusalsInOrder) {
  const std::string access = "dieser Port wird für den Zugang zum Server gebraucht (";
  const std::string tail = ") und kann nicht für alle gesperrt werden";
  const std::string portMsg = "Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)";
  const std::string commentMsg = "Bemerkung: höchstens 60 Zeichen, keine Sonderzeichen";
  // AddParams fills in the order Action, Port, Proto, From, Comment. So {"deny", "22", "udp"}
  // denies UDP port 22 to everybody, and it is still refused because covers compares port numbers
  // and ignores the protocol. "022" is refused as well: the texts differ, but both parse to 22.
  struct Case {
    AddParams p;
    std::string want;
  } cases[] = {
      {{"Allow", "80"}, "ungültige Aktion"},
      {{"", "80"}, "ungültige Aktion"},
      // the action is checked before anything else
      {{"reject", "x", "icmp"}, "ungültige Aktion"},
      {{"allow", "80/tcp"}, portMsg},
      {{"allow", "123456"}, portMsg},
      {{"allow", "80:"}, portMsg},
      {{"allow", " 80"}, portMsg},
      {{"allow", "80\n"}, portMsg},
      {{"allow", "99999"}, portMsg},
      {{"allow", "0"}, portMsg},
      {{"allow", "30100:30000", "udp"}, portMsg},
      {{"allow", "80", "icmp"}, "ungültiges Protokoll"},
      {{"allow", "80", "TCP"}, "ungültiges Protokoll"},
      {{"allow", "30000:30100"}, "für einen Bereich bitte TCP oder UDP wählen"},
      {{"allow", "80", "", "nope"}, "\"nope\" ist keine IP-Adresse"},
      {{"allow", "", "", "10.0.0.0/4"}, "10.0.0.0/4 kann nicht als Adresse verwendet werden"},
      {{"allow", "", "tcp"}, "bitte einen Port oder eine IP-Adresse angeben"},
      {{"allow", "80", "", "", std::string(61, 'a')}, commentMsg},
      {{"allow", "80", "", "", "a;b"}, commentMsg},
      {{"allow", "80", "", "", "say \"hi\""}, commentMsg},
      {{"allow", "80", "", "", "x#y"}, commentMsg},
      {{"allow", "80", "", "", "\xff"}, commentMsg},
      {{"deny", "22"}, access + "SSH" + tail},
      {{"deny", "22", "udp"}, access + "SSH" + tail},
      {{"deny", "9443", "tcp"}, access + "Velmora Zuva" + tail},
      {{"deny", "022"}, access + "SSH" + tail},
      // a range over an access port closes it just the same
      {{"deny", "1:1000", "tcp"}, access + "SSH" + tail},
      {{"deny", "9000:10000", "tcp"}, access + "Velmora Zuva" + tail},
  };
  // ASSERT_FALSE ends the test on an accepted form before r.error() would be read from a success
  // value.
  for (const auto& c : cases) {
    auto r = checkAdd(c.p, kNeeds);
    ASSERT_FALSE(r.has_value()) << c.p.Action << " " << c.p.Port << " " << c.p.From;
    EXPECT_EQ(r.error().text, c.want) << c.p.Action << " " << c.p.Port << " " << c.p.From << " " << c.p.Comment;
  }
}

TEST(FWAddCheck, AcceptedRulesAndTheirUfwArguments) {
  using V = std::vector<std::string>;
  struct Case {
    AddParams p;
    V want;
  } cases[] = {
      {{"deny", "22", "", "203.0.113.7"}, V{"insert", "1", "deny", "from", "203.0.113.7", "to", "any", "port", "22"}},
      {{"deny", "", "", "203.0.113.0/24"}, V{"insert", "1", "deny", "from", "203.0.113.0/24", "to", "any"}},
      {{"allow", "30000:30100", "udp"},
       V{"allow", "proto", "udp", "from", "any", "to", "any", "port", "30000:30100"}},
      {{"allow", "8080", "tcp", "10.0.0.1", "Büro (Köln) - Zugang"},
       V{"allow", "proto", "tcp", "from", "10.0.0.1", "to", "any", "port", "8080", "comment", "Büro (Köln) - Zugang"}},
      {{"allow", "80", "", "2001:DB8::1"}, V{"allow", "from", "2001:db8::1", "to", "any", "port", "80"}},
      {{"allow", "80", "", "", std::string(60, 'a')}, V{"allow", "from", "any", "to", "any", "port", "80", "comment", std::string(60, 'a')}},
      // 60 letters of a non-Latin script are 60 characters, not 120 bytes
      {{"deny", "25565", "", "", "Ж日本語" + std::string(56, 'x')},
       V{"insert", "1", "deny", "from", "any", "to", "any", "port", "25565", "comment", "Ж日本語" + std::string(56, 'x')}},
      {{"deny", "2222"}, V{"insert", "1", "deny", "from", "any", "to", "any", "port", "2222"}},
  };
  for (const auto& c : cases) {
    auto r = checkAdd(c.p, kNeeds);
    // On an unexpected refusal the message printed is the checkAdd error, which names the check
    // that failed.
    ASSERT_TRUE(r.has_value()) << c.p.Port << " " << c.p.From << ": " << r.error().text;
    EXPECT_EQ(ufwAddArgs(*r), c.want);
  }
}

}  // namespace
}  // namespace panel::system
