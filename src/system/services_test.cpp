#include "system/services.h"

#include <gtest/gtest.h>

#include "core/goutil.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::system {
namespace {

using testing::FakeMachine;
using testing::ScopedTimeZone;
using testing::TestData;
using texts = std::vector<std::string>;

TEST(ServiceParse, ShowOutputOfRunningAndMissingServices) {
  ScopedTimeZone utc("UTC");
  auto kv = parseKV(TestData("systemctl_show_running.txt"));
  EXPECT_EQ(kv["LoadState"], "loaded");
  EXPECT_EQ(kv["MainPID"], "188");
  EXPECT_EQ(kv["UnitFileState"], "transient");
  // a value with "=" and quotes in it stays whole
  EXPECT_EQ(kv["Description"],
            "/usr/bin/sh -c echo \"<4>Datenträger fast voll\"; echo \"<3>connection refused: 10.0.0.1\"; echo "
            "\"<6>info only\"; exec sleep 1000");
  EXPECT_EQ(parseSince(kv["ActiveEnterTimestamp"]), "2026-12-16T14:33:53Z");
  EXPECT_EQ(parseMemory(kv["MemoryCurrent"]), 0);

  kv = parseKV(TestData("systemctl_show_notfound.txt"));
  EXPECT_EQ(kv["LoadState"], "not-found");
  EXPECT_EQ(parseSince(kv["ActiveEnterTimestamp"]), "");
}

TEST(ServiceParse, SinceInTheLocalZoneAndOthers) {
  ScopedTimeZone berlin("Europe/Berlin");
  auto kv = parseKV(TestData("systemctl_show_berlin.txt"));
  EXPECT_EQ(parseSince(kv["ActiveEnterTimestamp"]), "2026-12-16T15:34:01+01:00");
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Tue 2026-07-14 10:00:00 CEST", "2026-07-14T10:00:00+02:00"},
      {"Wed 2026-12-16 14:33:53 UTC", "2026-12-16T14:33:53Z"},  // not the local zone: UTC
      {"Wed 2026-12-16 14:33:53 XYZ", "2026-12-16T14:33:53Z"},
      {"Wed 2026-12-16 18:34:01 +04", ""},
      {"Wed 2026-12-16 14:33:53", ""},
      {"Xyz 2026-12-16 14:33:53 UTC", ""},
      {"Wed 2026-13-16 14:33:53 UTC", ""},
      {"Wed 2026-12-16 14:3a:53 UTC", ""},
      {"n/a", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSince(c.in), c.want) << c.in;
}

TEST(ServiceParse, Memory) {
  struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"50331648", 50331648},
      {"[not set]", 0},
      {"infinity", 0},
      {"18446744073709551615", 0},  // systemd's "unset" as a number
      {"1125899906842624", 1125899906842624},
      {"1125899906842625", 0},
      {"-5", 0},
      {"", 0},
      {"12k", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMemory(c.in), c.want) << c.in;
}

TEST(ServiceParse, ProblemsAndCutConfig) {
  std::string journal = TestData("journal_warnings.txt");
  EXPECT_EQ(problemsText(journal), journal);
  EXPECT_EQ(problemsText("-- No entries --"), "");
  EXPECT_EQ(cutConfig("kurz"), "kurz");
  std::string big = cutConfig(std::string(500000, 'x'));
  EXPECT_EQ(big, std::string(409600, 'x') + "\n… (gekürzt)");
  EXPECT_EQ(cutConfig(std::string(409600, 'x')).size(), 409600u);
}

TEST(ServiceParse, ConfigViews) {
  auto ssh = configView("ssh");
  EXPECT_EQ(ssh.Title, "Effektive Einstellungen (sshd -T)");
  EXPECT_EQ(ssh.Command, (std::vector<std::string>{"sshd", "-T"}));
  EXPECT_EQ(ssh.TestCommand, (std::vector<std::string>{"sshd", "-t"}));
  EXPECT_EQ(configView("sshd").Title, ssh.Title);
  auto php = configView("php8.2-fpm");
  EXPECT_EQ(php.Title, "Pools von PHP 8.2");
  EXPECT_EQ(php.Kind, ConfigView::Text::PHPPools);
  EXPECT_EQ(php.Patterns, (std::vector<std::string>{"/etc/php/8.2/fpm/php-fpm.conf", "/etc/php/8.2/fpm/php.ini",
                                                    "/etc/php/8.2/fpm/pool.d/*.conf"}));
  EXPECT_EQ(php.TestCommand, (std::vector<std::string>{"php-fpm8.2", "-t"}));
  auto cron = configView("cron");
  EXPECT_EQ(cron.Kind, ConfigView::Text::Files);
  EXPECT_EQ(cron.Patterns, (std::vector<std::string>{"/etc/crontab", "/etc/cron.d/*"}));
  EXPECT_TRUE(cron.TestCommand.empty());
  EXPECT_EQ(configView("fail2ban").Command, (std::vector<std::string>{"fail2ban-client", "status"}));
  for (const char* none : {"apache2", "php-fpm", ""}) {
    EXPECT_EQ(configView(none).Kind, ConfigView::Text::None) << none;
    EXPECT_EQ(configView(none).Title, "") << none;
  }
}

TEST(ServiceAction, RefusalsInOrder) {
  const std::vector<std::string> allowed = {"ssh", "cron", "fail2ban"};
  const std::string notAllowed = "Dienst ist nicht freigegeben";
  struct {
    ServiceParams p;
    std::string want;  // "" = allowed
  } cases[] = {
      {{"nginx", "start"}, notAllowed},
      {{"SSH", "restart"}, notAllowed},
      {{"ss/h", "restart"}, notAllowed},
      {{"", "start"}, notAllowed},
      {{"ssh.service", "start"}, notAllowed},
      {{"nginx", "enable"}, notAllowed},  // the name is checked first
      {{"cron", "enable"}, "unbekannte Aktion"},
      {{"cron", "Start"}, "unbekannte Aktion"},
      {{"ssh", "stop"}, "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt"},
      {{"ssh", "restart"}, ""},
      {{"ssh", "reload"}, ""},
      {{"cron", "stop"}, ""},
      {{"fail2ban", "start"}, ""},
  };
  for (const auto& c : cases) {
    auto st = checkServiceAction(c.p, allowed);
    EXPECT_EQ(st ? "" : st.error().text, c.want) << c.p.Name << " " << c.p.Op;
  }
}

// The actions outside test mode on the in-memory machine.
class ServiceActions : public ::testing::Test {
 protected:
  FakeMachine m;
};

TEST_F(ServiceActions, ListShowsOnlyInstalledServices) {
  m.ProgramSequence("systemctl", {{.out = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n"},
                                  {.out = "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n"},
                                  {.out = "", .status = 1}});
  auto r = listServices(m, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(*r), R"([{"name":"ssh","active":"active","enabled":"enabled"}])");
  EXPECT_EQ(m.CommandLines(), (texts{"systemctl show ssh.service -p LoadState -p ActiveState -p UnitFileState",
                                     "systemctl show cron.service -p LoadState -p ActiveState -p UnitFileState",
                                     "systemctl show fail2ban.service -p LoadState -p ActiveState -p UnitFileState"}));
}

TEST_F(ServiceActions, ActionRunsSystemctlAndReportsItsFailure) {
  m.ProgramSequence("systemctl", {{}, {.out = "Job for cron.service failed.\nSee journalctl\n", .status = 1}});
  ASSERT_TRUE(serviceAction(m, false, R"({"name":"ssh","op":"restart"})"));
  auto st = serviceAction(m, false, R"({"Name":"cron","OP":"start"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "systemctl: Job for cron.service failed. | See journalctl");
  EXPECT_EQ(m.CommandLines(), (texts{"systemctl restart ssh.service", "systemctl start cron.service"}));
  for (const char* refused : {R"({"name":"ssh","op":"stop"})", R"({"name":"nginx","op":"start"})", R"({"name":1})"}) {
    EXPECT_FALSE(serviceAction(m, false, refused)) << refused;
  }
  EXPECT_EQ(m.Calls().size(), 2u);  // nothing ran for the refusals
}

TEST_F(ServiceActions, DetailOfSsh) {
  ScopedTimeZone utc("UTC");
  m.Program("systemctl", {.out = TestData("systemctl_show_running.txt")});
  m.Program("journalctl", {.out = TestData("journal_warnings.txt")});
  m.ProgramSequence("/usr/sbin/sshd", {{.out = "port 22\npermitrootlogin without-password\n"}, {.out = ""}});
  m.SetFile("/etc/ssh/sshd_config", "Port 22\n");
  m.SetFile("/etc/ssh/sshd_config.d/10-panel.conf", "PasswordAuthentication no\n");
  auto d = serviceDetail(m, false, R"({"name":"ssh"})");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->Name, "ssh");
  EXPECT_EQ(d->Active, "active");
  EXPECT_EQ(d->Sub, "running");
  EXPECT_EQ(d->PID, "188");
  EXPECT_EQ(d->Since, "2026-12-16T14:33:53Z");
  EXPECT_EQ(d->Memory, 0);
  EXPECT_EQ(d->Unit, "/run/systemd/transient/noisy.service");
  EXPECT_EQ(d->Problems, std::string(go::TrimSpace(TestData("journal_warnings.txt"))));
  EXPECT_EQ(d->ConfigTitle, "Effektive Einstellungen (sshd -T)");
  EXPECT_EQ(d->Config, "port 22\npermitrootlogin without-password");
  EXPECT_EQ(d->ConfigFiles, (texts{"/etc/ssh/sshd_config", "/etc/ssh/sshd_config.d/10-panel.conf"}));
  EXPECT_EQ(d->Test, "Konfiguration ist gültig.");
  EXPECT_TRUE(d->TestOK);
  EXPECT_EQ(
      m.CommandLines(),
      (texts{"systemctl show ssh.service -p "
             "Description,ActiveState,SubState,UnitFileState,ActiveEnterTimestamp,MainPID,MemoryCurrent,NRestarts,"
             "FragmentPath,LoadState",
             "journalctl -u ssh.service -p warning -n 60 --no-pager -o short-iso --since -14d", "sshd -T", "sshd -t"}));
}

// The configuration files shown: matches in name order, hidden ones, dangling
// links and what is no regular file left out of the text.
TEST_F(ServiceActions, DetailShowsTheConfigFiles) {
  m.Program("systemctl", {.out = TestData("systemctl_show_running.txt")});
  m.Program("journalctl", {.out = "-- No entries --"});
  m.SetFile("/etc/crontab", "17 * * * * root cd / && run-parts /etc/cron.hourly\n");
  m.SetFile("/etc/cron.d/zz-backup", "0 3 * * * root /usr/local/bin/backup\n");
  m.SetFile("/etc/cron.d/.placeholder", "# DO NOT EDIT\n");
  m.SetFile("/etc/cron.d/big", std::string(2 << 20, 'x'));
  m.SetLink("/etc/cron.d/gone", "/nowhere");
  m.SetLink("/etc/cron.d/linked", "zz-backup");
  m.SetSpecial("/etc/cron.d/fifo");
  auto d = serviceDetail(m, false, R"({"name":"cron"})");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->ConfigTitle, "Geplante Aufgaben (/etc/cron.d)");
  EXPECT_EQ(d->ConfigFiles, (texts{"/etc/crontab", "/etc/cron.d/big", "/etc/cron.d/fifo", "/etc/cron.d/linked",
                                   "/etc/cron.d/zz-backup"}));
  EXPECT_TRUE(
      d->Config.starts_with("# /etc/crontab\n17 * * * * root cd / && run-parts /etc/cron.hourly\n\n"
                            "# /etc/cron.d/big\nxxx"));
  EXPECT_TRUE(d->Config.ends_with("\n… (gekürzt)")) << "a big file is shown cut, not left out";
  EXPECT_EQ(d->Test, "");
  EXPECT_EQ(d->Problems, "");
}

TEST_F(ServiceActions, DetailWithFailingTestAndMissingService) {
  m.ProgramSequence(
      "systemctl", {{.out = TestData("systemctl_show_running.txt")}, {.out = TestData("systemctl_show_notfound.txt")}});
  m.Program("journalctl", {.out = "-- No entries --"});
  m.ProgramSequence("sshd", {{.status = 255}, {.out = "/etc/ssh/sshd_config line 3: bad option\n", .status = 255}});
  auto d = serviceDetail(m, false, R"({"name":"ssh"})");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->Problems, "");
  EXPECT_EQ(d->Config, "exit status 255");  // a failure without output shows the failure
  EXPECT_EQ(d->Test, "/etc/ssh/sshd_config line 3: bad option");
  EXPECT_FALSE(d->TestOK);

  auto r = serviceDetail(m, false, R"({"name":"cron"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Dienst ist nicht installiert");
  r = serviceDetail(m, false, R"({"name":"nginx"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unbekannter Dienst");
}

TEST_F(ServiceActions, TestModeRunsNothing) {
  auto rows = listServices(m, true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_TRUE(serviceAction(m, true, R"({"name":"ssh","op":"restart"})"));
  EXPECT_EQ(serviceAction(m, true, R"({"name":"ssh","op":"stop"})").error().text,
            "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt");
  EXPECT_EQ(serviceDetail(m, true, R"({"name":"cron"})")->Description, "Testdienst cron");
  EXPECT_EQ(m.Calls().size(), 0u);
}

}  // namespace
}  // namespace panel::system
