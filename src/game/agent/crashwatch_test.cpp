#include "game/agent/crashwatch.h"

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/json.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

using testing::FakeMachine;
using testing::ScopedEnv;
using testing::TempDir;
using lineList = std::vector<std::string>;

const std::string kUnitD = "/etc/systemd/system/redazedivu-gs-3fa91c.service.d/crashloop.conf";

TEST(CrashLimit, DropInAndLimits) {
  EXPECT_EQ(dropInText({3, 5}),
            "# verwaltet von redazedivu: ein Gameserver, der 3 Mal in 5 Minuten nicht startet, bleibt gestoppt\n"
            "[Unit]\nStartLimitIntervalSec=300\nStartLimitBurst=3\n");
  struct Case {
    CrashLimit l;
    const char* err;
  };
  for (const Case& c : {Case{{1, 1}, ""}, Case{{20, 1440}, ""},
                        Case{{0, 5}, "Absturzschleife: Anzahl muss zwischen 1 und 20 liegen"},
                        Case{{21, 5}, "Absturzschleife: Anzahl muss zwischen 1 und 20 liegen"},
                        Case{{3, 0}, "Absturzschleife: Zeitraum muss zwischen 1 und 1440 Minuten liegen"},
                        Case{{3, 1441}, "Absturzschleife: Zeitraum muss zwischen 1 und 1440 Minuten liegen"}}) {
    auto st = checkCrashLimit(c.l);
    EXPECT_EQ(st ? "" : st.error().text, c.err) << c.l.Failures << "/" << c.l.Minutes;
  }
}

// Servers made before the limit existed get their drop-in at agent start;
// current ones are left alone and systemd is reloaded only after a change.
TEST(CrashLimit, DropInsForEveryServerUnit) {
  FakeMachine m;
  m.Program("systemctl");
  m.SetFile("/etc/systemd/system/redazedivu-gs-3fa91c.service", "[Service]\n");
  m.SetFile("/etc/systemd/system/redazedivu-gs-3fa91c.socket", "[Socket]\n");
  m.SetFile("/etc/systemd/system/redazedivu-gs-bbbbbb.service", "[Service]\n");
  m.SetFile("/etc/systemd/system/redazedivu-gs-bbbbbb.service.d/crashloop.conf", dropInText({3, 5}));
  m.SetFile("/etc/systemd/system/redazedivu-gs-../x.service", "");
  m.SetFile("/etc/systemd/system/ssh.service", "");
  EXPECT_EQ(serverUnits(m), (lineList{"3fa91c", "bbbbbb"}));

  ensureDropIns(m, serverUnits(m), crashLimit(m));
  EXPECT_EQ(m.File(kUnitD), dropInText(kDefaultCrashLimit));
  EXPECT_EQ(m.CommandLines(), (lineList{"systemctl daemon-reload"}));
  m.ClearCalls();
  ensureDropIns(m, serverUnits(m), crashLimit(m));
  EXPECT_TRUE(m.CommandLines().empty()) << "nothing changed, no reload";

  // A new limit through the action: stored, every drop-in rewritten.
  auto r = crashLimitAction(m, false, R"({"failures":5})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (CrashLimit{5, 5}));
  EXPECT_EQ(crashLimit(m), (CrashLimit{5, 5}));
  EXPECT_EQ(m.File(kUnitD), dropInText({5, 5}));
  EXPECT_EQ(m.CommandLines(), (lineList{"systemctl daemon-reload"}));
  EXPECT_EQ(crashLimitAction(m, false, R"({"minutes":2000})").error().text,
            "Absturzschleife: Zeitraum muss zwischen 1 und 1440 Minuten liegen");
  EXPECT_EQ(*crashLimitAction(m, false, "{}"), (CrashLimit{5, 5})) << "empty parameters only read";
}

UnitProps props(std::string active, std::string sub, std::string result, int code, int status, int64_t exit,
                uint32_t restarts = 0) {
  UnitProps p;
  p.NRestarts = restarts;
  p.ActiveState = std::move(active);
  p.SubState = std::move(sub);
  p.Result = std::move(result);
  p.ExecMainCode = code;
  p.ExecMainStatus = status;
  p.ExecMainExitSec = exit;
  return p;
}

// The life of a server that crashes: each crash recorded once however often
// its state is looked at, an OOM kill told apart, the loop recorded once with
// the last crash's cause and the log, and all of it still there for a new
// agent reading the same file.
TEST(Journal, CrashesOomAndLoopRecordedOnce) {
  TempDir t;
  const std::string path = t.path() + "/game-events.json";
  int logAsked = 0;
  auto log = [&] {
    ++logAsked;
    return std::string("line 1\nError: boom\n");
  };
  {
    EventJournal j(path, [] { return Time::Unix(1700000000); });
    const UnitProps steps[] = {
        props("active", "running", "success", 0, 0, 0),
        props("activating", "auto-restart", "exit-code", 1, 1, 100),
        props("activating", "auto-restart", "exit-code", 1, 1, 100),  // the same crash again
        props("active", "running", "success", 1, 1, 100),
        props("activating", "auto-restart", "oom-kill", 2, 9, 200),
        props("activating", "auto-restart", "exit-code", 2, 11, 300, 2),
        // systemd 252 leaves the result of the last run when the limit is hit
        props("failed", "failed", "exit-code", 2, 11, 300, 3),
        props("failed", "failed", "start-limit-hit", 2, 11, 300, 3),
        props("inactive", "dead", "success", 1, 143, 400),  // a stop is no crash
    };
    for (const auto& p : steps) j.Observe("3fa91c", p, log);
  }
  EventJournal j(path);
  auto r = j.Since({"x", 0});
  ASSERT_EQ(r.Events.size(), 4u);
  EXPECT_EQ(r.Last, 4);
  const char* kinds[] = {kEventCrash, kEventOOM, kEventCrash, kEventCrashLoop};
  const char* causes[] = {"beendet mit Exit-Code 1", "vom Kernel wegen Speichermangels beendet (OOM-Kill)",
                          "beendet durch Signal 11 (SIGSEGV)", "beendet durch Signal 11 (SIGSEGV)"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.Events[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(r.Events[i].Kind, kinds[i]);
    EXPECT_EQ(r.Events[i].Cause, causes[i]);
    EXPECT_EQ(r.Events[i].ID, "3fa91c");
  }
  EXPECT_EQ(r.Events[3].Log, "line 1\nError: boom\n");
  EXPECT_EQ(logAsked, 1);
  auto loop = j.Loop("3fa91c");
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->Cause, "beendet durch Signal 11 (SIGSEGV)");
  EXPECT_EQ(loop->Time, Time::Unix(1700000000).Format());

  // The status of a loop: failed, with the loop attached; running again ends it.
  ServerStatus st{"failed", 0, "", "", std::nullopt};
  attachLoop(j, "3fa91c", st);
  ASSERT_TRUE(st.Loop);
  EXPECT_EQ(st.Crash, "beendet durch Signal 11 (SIGSEGV)");
  ServerStatus up{"active", 1, "", "", std::nullopt};
  attachLoop(j, "3fa91c", up);
  EXPECT_FALSE(up.Loop);
  j.Observe("3fa91c", props("active", "running", "success", 2, 11, 300), log);
  EXPECT_FALSE(j.Loop("3fa91c")) << "started outside the panel: the loop is over";
  EXPECT_EQ(j.Since({r.Epoch, 4}).Events.size(), 0u);
}

// A unit that failed without ever being restarted (an exit status that
// prevents restarts) crashed once; it is no loop.
TEST(Journal, FailedWithoutRestartsIsACrash) {
  TempDir t;
  EventJournal j(t.path() + "/game-events.json");
  j.Observe("aaaaaa", props("failed", "failed", "exit-code", 1, 2, 10, 0), nullptr);
  auto r = j.Since({"x", 0});
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Kind, kEventCrash);
  EXPECT_FALSE(j.Loop("aaaaaa"));
}

TEST(Journal, ReadersEpochsAndBound) {
  TempDir t;
  EventJournal j(t.path() + "/game-events.json");
  for (int i = 1; i <= static_cast<int>(kJournalEvents) + 5; ++i) {
    j.Observe("aaaaaa", props("activating", "auto-restart", "exit-code", 1, 1, i), nullptr);
  }
  auto fresh = j.Since({"", 0});
  EXPECT_TRUE(fresh.Events.empty()) << "a new reader starts at the end";
  EXPECT_EQ(fresh.Last, static_cast<int64_t>(kJournalEvents) + 5);
  auto same = j.Since({fresh.Epoch, fresh.Last - 2});
  ASSERT_EQ(same.Events.size(), 2u);
  EXPECT_EQ(same.Events[0].Seq, fresh.Last - 1);
  auto other = j.Since({"anderes", fresh.Last});
  ASSERT_EQ(other.Events.size(), kJournalEvents) << "another epoch reads all that is kept";
  EXPECT_EQ(other.Events.front().Seq, 6);

  // A damaged file starts a new journal with a new epoch.
  const std::string bad = t.path() + "/bad.json";
  ASSERT_TRUE(ReplaceFile(bad, "{kaputt", 0600));
  EventJournal b(bad);
  auto r = b.Since({"", 0});
  EXPECT_EQ(r.Last, 0);
  EXPECT_NE(r.Epoch, fresh.Epoch);
}

// The actions around a loop: the status shows it, starting clears it
// (systemd's failed starts forgotten first), deleting forgets the server.
TEST(Journal, StatusStartAndDelete) {
  TempDir t;
  ScopedEnv logDir("PANEL_LOG", t.path());
  ScopedEnv srv("PANEL_SRV", t.path());
  Journal().Observe("3fa91c", props("failed", "failed", "start-limit-hit", 1, 1, 50), [] { return "x\n"; });
  FakeMachine m;
  auto st = statusAction(m, true, R"({"ids":["3fa91c","bbbbbb"]})");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->at("3fa91c").Active, "failed");
  EXPECT_EQ(st->at("3fa91c").Crash, "beendet mit Exit-Code 1");
  EXPECT_NE(json::Marshal(st->at("3fa91c")).find(R"("crashloop":{"time":")"), std::string::npos);
  ASSERT_TRUE(st->at("3fa91c").Loop);
  EXPECT_EQ(st->at("3fa91c").Loop->Log, "x\n");
  EXPECT_FALSE(st->at("bbbbbb").Loop);

  ASSERT_TRUE(actionAction(m, true, R"({"id":"3fa91c","op":"stop"})"));
  EXPECT_TRUE(Journal().Loop("3fa91c")) << "stopping keeps the loop";
  ASSERT_TRUE(actionAction(m, true, R"({"id":"3fa91c","op":"start"})"));
  EXPECT_FALSE(Journal().Loop("3fa91c"));
  EXPECT_EQ(statusAction(m, true, R"({"ids":["3fa91c"]})")->at("3fa91c").Active, "active");
}

}  // namespace
}  // namespace panel::game::agent
