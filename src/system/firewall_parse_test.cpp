/*
 * Checks parseUFW on a stored numbered listing and on inline text, then markGuards on the parsed
 * rules. As in the form tests, the first two needs are the access ports that markGuards may
 * protect, and the third, 8081/tcp, never is. The fixture expectations pin numbering, comments,
 * interface suffixes, routed rules and the removal of "(v6)" markers.
 */
#include <gtest/gtest.h>

#include "support/testutil.h"
#include "system/firewall.h"

namespace panel::system {
namespace {

using testing::TestData;

const std::vector<FWNeed> kNeeds = {{"22/tcp", "SSH"}, {"9443/tcp", "Velmora Zuva"}, {"8081/tcp", "Spiel"}};

TEST(ParseUFW, NumberedListOfARealFirewall) {
  UFWList l = parseUFW(TestData("ufw_numbered.txt"));
  EXPECT_TRUE(l.Active);
  ASSERT_EQ(l.Rules.size(), 24u);
  // The numbers must run from 1 without a gap, so a rule line that stopped matching the pattern
  // would show up here.
  for (size_t i = 0; i < l.Rules.size(); ++i) EXPECT_EQ(l.Rules[i].Num, static_cast<int>(i + 1));

  auto rule = [&](int n) { return l.Rules[n - 1]; };
  // Raw keeps the whole line after the bracket with its padding, while To, From and Comment are
  // trimmed and the IN direction is dropped.
  EXPECT_EQ(rule(1), (FWRule{1, "Anywhere", "DENY", "198.51.100.7", false, "", "Anywhere                   DENY IN     198.51.100.7"}));
  EXPECT_EQ(rule(2), (FWRule{2, "22/tcp", "ALLOW", "Anywhere", false, "SSH",
                             "22/tcp                     ALLOW IN    Anywhere                   # SSH"}));
  EXPECT_EQ(rule(3).Comment, "Velmora Zuva");
  EXPECT_EQ(rule(4).To, "30000:30100/udp");
  EXPECT_EQ(rule(4).From, "203.0.113.0/24");
  EXPECT_EQ(rule(4).Comment, "Spiele (Test)");
  EXPECT_EQ(rule(5).Action, "LIMIT");
  EXPECT_EQ(rule(6).Action, "REJECT");
  EXPECT_EQ(rule(6).Comment, "kein Mail");
  EXPECT_EQ(rule(7).To, "8080 on eth0");
  EXPECT_EQ(rule(9).From, "Anywhere on eth0");  // a routed rule (FWD)

  EXPECT_EQ(rule(14), (FWRule{14, "22/tcp", "ALLOW", "Anywhere", true, "SSH",
                              "22/tcp (v6)                ALLOW IN    Anywhere (v6)              # SSH"}));
  EXPECT_EQ(rule(18).To, "8080  on eth0");  // "(v6)" cut from the middle, inner spaces stay
  EXPECT_TRUE(rule(18).V6);
  EXPECT_EQ(rule(19).Comment, "Büro Köln");
  EXPECT_FALSE(rule(19).V6);  // an IPv6 source network without "(v6)"
  EXPECT_EQ(rule(22).To, "1000:2000/tcp");
  EXPECT_EQ(rule(22).Action, "DENY");
  EXPECT_TRUE(rule(22).V6);
}

TEST(ParseUFW, InactiveEmptyAndOddLines) {
  EXPECT_FALSE(parseUFW(TestData("ufw_inactive.txt")).Active);
  EXPECT_TRUE(parseUFW(TestData("ufw_inactive.txt")).Rules.empty());
  EXPECT_FALSE(parseUFW("").Active);
  // "Status: active" only counts at the very start of a line, so leading spaces leave the list
  // inactive.
  EXPECT_FALSE(parseUFW("  Status: active\n").Active);

  // "Status: active\r" still starts with the marker. Eleven digits overflow int in from_chars, so
  // that rule is skipped. Trailing spaces are cut before matching, "#\s*" eats the spaces after
  // the hash, and the doubled inner spaces stay in the comment.
  UFWList l = parseUFW(
      "Status: active\r\n"
      "[ 1] 80/tcp ALLOW IN Anywhere\n"                       // one space before the action: no rule
      "[x] 80/tcp                     ALLOW IN    Anywhere\n"  // no number
      "[99999999999] 80/tcp           ALLOW IN    Anywhere\n"  // no such rule number
      "[ 2] 80/tcp                     ALLOW    Anywhere   #   two  spaces  \n"
      "[ 3] 81/tcp                     DENY IN     Anywhere # \xff\xfe broken\n");
  EXPECT_TRUE(l.Active);
  ASSERT_EQ(l.Rules.size(), 2u);
  EXPECT_EQ(l.Rules[0].Num, 2);
  EXPECT_EQ(l.Rules[0].From, "Anywhere");
  EXPECT_EQ(l.Rules[0].Comment, "two  spaces");
  EXPECT_EQ(l.Rules[0].Raw, "80/tcp                     ALLOW    Anywhere   #   two  spaces");
  EXPECT_EQ(l.Rules[1].Comment, "\xff\xfe broken");  // kept, not dropped with its rule
}

TEST(MarkGuards, FixtureKeepsOnlyTheIPv4AccessRules) {
  UFWList l = parseUFW(TestData("ufw_numbered.txt"));
  markGuards(l.Rules, kNeeds);
  std::vector<int> guarded;
  for (const auto& r : l.Rules)
    if (r.Guard) guarded.push_back(r.Num);
  EXPECT_EQ(guarded, (std::vector<int>{2, 3}));  // 8081 is a product need, never guarded
}

TEST(MarkGuards, CountOfOpenRulesDecides) {
  // The helper writes "[n] " without padding, which the pattern's \s* inside the brackets accepts.
  auto rules = [](std::vector<std::string> lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += "[" + std::to_string(i + 1) + "] " + lines[i] + "\n";
    return parseUFW(text).Rules;
  };
  // A guard needs ALLOW, no V6 flag, a To equal to one of the first two need ports, and at most
  // two ALLOW rules from Anywhere for that To. A rule from one source adds no open count, so it
  // stays guarded. A third open rule, "Anywhere on all" included, lifts every guard on that port.
  // LIMIT, a bare "22" and "22/udp" never equal "22/tcp".
  struct Case {
    std::vector<std::string> lines;
    std::vector<bool> want;
  } cases[] = {
      {{"22/tcp  ALLOW IN  203.0.113.7"}, {true}},  // one source alone still keeps SSH open
      {{"22/tcp  ALLOW IN  Anywhere", "22/tcp (v6)  ALLOW IN  Anywhere (v6)"}, {true, false}},
      {{"22/tcp  ALLOW IN  Anywhere", "22/tcp (v6)  ALLOW IN  Anywhere (v6)", "22/tcp  ALLOW IN  Anywhere  # again"},
       {false, false, false}},
      {{"9443/tcp  ALLOW IN  Anywhere on all", "9443/tcp  ALLOW IN  Anywhere", "9443/tcp  ALLOW IN  Anywhere"},
       {false, false, false}},
      {{"22/tcp  ALLOW IN  Anywhere", "22/tcp  ALLOW IN  203.0.113.7", "22/tcp (v6)  ALLOW IN  Anywhere (v6)"},
       {true, true, false}},
      {{"22/tcp  LIMIT IN  Anywhere", "22  ALLOW IN  Anywhere", "22/udp  ALLOW IN  Anywhere"}, {false, false, false}},
  };
  for (const auto& c : cases) {
    auto rs = rules(c.lines);
    // Checks that each line parsed, so the guards are compared one to one with the lines.
    ASSERT_EQ(rs.size(), c.want.size()) << c.lines[0];
    markGuards(rs, kNeeds);
    for (size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].Guard, c.want[i]) << c.lines[0] << " rule " << i + 1;
  }
}

}  // namespace
}  // namespace panel::system
