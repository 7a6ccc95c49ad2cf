/*
 * Tests the notifier's config merge, message texts, retry delays and delivery queue. The config
 * tests feed MergeConfig a config as the browser sends it, next to a stored one, and check that
 * secrets come from the stored side and never appear in ConfigForBrowser. The NotifierTest fixture
 * builds a Notifier with a settable clock and a scripted sender, so Tick, WaitIdle, Queue and
 * DeliveryLog can be checked step by step; calling make twice on one directory stands for a
 * restart. The last test runs real HTTP and, where possible, SMTP receivers on loopback to show
 * that one slow channel holds back no other.
 */
#include "web/notify.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_vendor.h"
#include "support/smtp_receiver.h"
#include "support/testutil.h"

namespace panel::web {
namespace {

using testing::FakeVendor;
using testing::SmtpReceiver;
using testing::TempDir;
using testing::VendorAnswer;
using testing::VendorCall;

// A crash-loop event with a one-line log, shared by the text, queue and delivery tests.
NotifyEvent loopEvent() {
  NotifyEvent e;
  e.Kind = "crashloop";
  e.Server = "Insel";
  e.ServerID = "3fa91c";
  e.Time = "2026-12-17T07:25:10Z";
  e.Cause = "beendet mit Exit-Code 1";
  e.Log = "[07:25:09] Fehler: Welt kaputt\n";
  return e;
}

// Counter behind nextID. It is never reset, so ids keep growing across tests (id1, id2, …) and
// never equal the stored ids a1 and b2.
int ids = 0;
std::string nextID() { return "id" + std::to_string(++ids); }

TEST(NotifyConfig, SecretsStayAndNeverLeave) {
  NotifyConfig stored;
  stored.Webhooks = {{"a1", "Discord", "discord", "https://discord.example/api/webhooks/1/GEHEIM", ""},
                     {"b2", "Eigener", "json", "https://hooks.example/x", "TOKEN123"}};
  stored.Mail = {true, "smtp.example.com", 587, "starttls", "panel", "PASSWORT", "panel@example.com", {"a@example.com"}};

  // The browser sends the stored webhooks back without their secrets and adds one.
  NotifyConfig sent = stored;
  // An empty URL, token or password stands for "unchanged": the merge takes the value from the
  // stored entry with the same id.
  sent.Webhooks[0].URL = "";
  sent.Webhooks[1].URL = "";
  sent.Webhooks[1].Token = "";
  // No id and a padded name: the merge gives it an id through nextID and trims the name to
  // "Slack".
  sent.Webhooks.push_back({"", " Slack ", "slack", "https://hooks.slack.example/T/B/X", ""});
  sent.Mail.Password = "";
  // Only crash is sent, as off; every other kind must come back switched on.
  sent.Events = {{"crash", false}};
  auto m = MergeConfig(sent, stored, nextID);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Webhooks[0].URL, stored.Webhooks[0].URL);
  EXPECT_EQ(m->Webhooks[1].Token, "TOKEN123");
  EXPECT_EQ(m->Webhooks[2].Name, "Slack");
  EXPECT_FALSE(m->Webhooks[2].ID.empty());
  EXPECT_EQ(m->Mail.Password, "PASSWORT");
  EXPECT_FALSE(m->Events.at("crash"));
  EXPECT_TRUE(m->Events.at("crashloop")) << "a kind not sent is on";

  // The browser view carries only a scheme-and-host hint plus url_set, token_set and password_set
  // flags. The loop checks that no secret and no path part of any URL shows up.
  std::string view = ConfigForBrowser(*m);
  for (const char* secret : {"GEHEIM", "TOKEN123", "PASSWORT", "/T/B/X"}) {
    EXPECT_EQ(view.find(secret), std::string::npos) << secret << " in " << view;
  }
  EXPECT_NE(view.find(R"("url_hint":"https://discord.example/…","url_set":true,"token_set":false)"), std::string::npos)
      << view;
  EXPECT_NE(view.find(R"("password_set":true)"), std::string::npos);

  // A webhook id the panel never made is a new webhook: it cannot borrow a
  // stored secret by guessing.
  NotifyConfig guess;
  // Id zz is not in stored, so its empty URL is not filled in and fails the address check.
  guess.Webhooks = {{"zz", "x", "json", "", ""}};
  EXPECT_EQ(MergeConfig(guess, stored, nextID).error().text, "ungültige Webhook-Adresse");
}

TEST(NotifyConfig, Refusals) {
  struct Case {
    const char* name;
    std::function<void(NotifyConfig&)> change;
    const char* err;
  };
  const Case cases[] = {
      {"http to another host", [](NotifyConfig& c) { c.Webhooks = {{"", "x", "json", "http://hooks.example/x", ""}}; },
       "Webhook-Adresse muss mit https:// beginnen"},
      {"other scheme", [](NotifyConfig& c) { c.Webhooks = {{"", "x", "json", "file:///etc/passwd", ""}}; },
       "ungültige Webhook-Adresse"},
      {"line break in address",
       [](NotifyConfig& c) { c.Webhooks = {{"", "x", "json", "https://a.example/\r\nX: y", ""}}; },
       "ungültige Webhook-Adresse"},
      {"unknown format", [](NotifyConfig& c) { c.Webhooks = {{"", "x", "teams", "https://a.example/", ""}}; },
       "unbekanntes Webhook-Format"},
      {"empty name", [](NotifyConfig& c) { c.Webhooks = {{"", "  ", "json", "https://a.example/", ""}}; },
       "Name des Webhooks muss 1–60 Zeichen haben"},
      {"too many", [](NotifyConfig& c) { c.Webhooks.assign(11, {"", "x", "json", "https://a.example/", ""}); },
       "höchstens 10 Webhooks"},
      {"mail without recipients",
       [](NotifyConfig& c) { c.Mail = {true, "smtp.example.com", 587, "starttls", "", "", "a@b.c", {}}; },
       "mindestens ein Empfänger nötig"},
      {"mail off is not checked", [](NotifyConfig& c) { c.Mail = {false, "", 0, "x", "", "", "", {}}; }, ""},
      {"http to loopback", [](NotifyConfig& c) { c.Webhooks = {{"", "x", "json", "http://127.0.0.1:9/x", ""}}; }, ""},
  };
  for (const auto& c : cases) {
    NotifyConfig cfg;
    c.change(cfg);
    auto m = MergeConfig(cfg, {}, nextID);
    EXPECT_EQ(m ? "" : m.error().text, c.err) << c.name;
  }
}

TEST(NotifyText, GermanMessagesAndBodies) {
  NotifyEvent e = loopEvent();
  EXPECT_EQ(NotifySubject(e), "Velmora Zuva: Absturzschleife – Gameserver „Insel“");
  std::string text = NotifyText(e);
  EXPECT_NE(text.find("Ereignis: Absturzschleife\nServer: Gameserver „Insel“ (3fa91c)\nZeit: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("Ursache: beendet mit Exit-Code 1\n\nLetzte Ausgabe:\n[07:25:09] Fehler: Welt kaputt\n"),
            std::string::npos)
      << text;

  // The generic json body names the event kind and fields directly; the slack body's text starts
  // with the subject.
  auto generic = boost::json::parse(WebhookBody("json", e)).as_object();
  EXPECT_EQ(generic["event"].as_string(), "crashloop");
  EXPECT_EQ(generic["server"].as_string(), "Insel");
  EXPECT_EQ(generic["cause"].as_string(), "beendet mit Exit-Code 1");
  EXPECT_EQ(boost::json::parse(WebhookBody("slack", e)).as_object()["text"].as_string().find("Velmora Zuva"), 0u);
  // Discord takes at most 2000 characters; a long log is cut from the front.
  e.Log = std::string(10000, 'x') + "```ENDE";
  std::string content(boost::json::parse(WebhookBody("discord", e)).as_object()["content"].as_string());
  EXPECT_LE(content.size(), 2000u);
  EXPECT_EQ(content.find("**Velmora Zuva: Absturzschleife"), 0u);
  EXPECT_NE(content.find("'''ENDE\n```"), std::string::npos) << "the log cannot end the code block early";
}

TEST(NotifyRetry, Delays) {
  // The pinned points: 30 s after the first attempt, 60 s after the second, and a ceiling of one
  // hour from the eighth on.
  EXPECT_EQ(RetryDelay(1), std::chrono::seconds(30));
  EXPECT_EQ(RetryDelay(2), std::chrono::seconds(60));
  EXPECT_EQ(RetryDelay(8), std::chrono::seconds(3600));
  EXPECT_EQ(RetryDelay(30), std::chrono::seconds(3600));
}

// A notifier on a fake clock whose sender the test scripts per channel.
class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    cfg_.Webhooks = {{"w1", "Eins", "json", "https://a.example/1", ""}, {"w2", "Zwei", "slack", "https://b.example/2", ""}};
    cfg_.Events = {{"crash", false}};
  }
  // Each call builds a fresh Notifier on the same directory, clock and sender, so a second call
  // reads what the first one stored.
  std::unique_ptr<Notifier> make() {
    return std::make_unique<Notifier>(dir_.path(), [this] { return now_; },
                                      [this](const NotifyChannel& ch, const NotifyEvent& e) { return send(ch, e); });
  }
  // Records each call as "channel:kind" and fails the channels listed in fail_ with their text.
  // The mutex keeps the notifier's calls and the test's reads of sent_ apart.
  Status send(const NotifyChannel& ch, const NotifyEvent& e) {
    std::lock_guard lk(mu_);
    sent_.push_back(ch.ID + ":" + e.Kind);
    auto it = fail_.find(ch.ID);
    if (it != fail_.end()) return Fail(ErrorKind::Unavailable, it->second);
    return {};
  }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  TempDir dir_;
  NotifyConfig cfg_;
  // Fake clock; it moves only when a test sets now_.
  Time now_ = Time::Unix(1800000000);
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::map<std::string, std::string> fail_;
};

TEST_F(NotifierTest, QueueSurvivesRestartsAndRetriesWithBackoff) {
  {
    auto n = make();
    ASSERT_TRUE(n->SetConfig(cfg_));
    NotifyEvent crash = loopEvent();
    crash.Kind = "crash";
    // Both events are submitted with a reader name and its cursor. Crash is off in cfg_, so only
    // the crash loop is queued, once per webhook.
    ASSERT_TRUE(n->Submit({loopEvent(), crash}, "gs.events", "e1/7"));
    EXPECT_EQ(n->Queue().size(), 2u) << "one per channel; crashes are switched off";
  }
  // A new process finds the queue and the reader's position.
  auto n = make();
  // After the restart, the cursor given to Submit is read back from disk.
  EXPECT_EQ(n->Cursor("gs.events"), "e1/7");
  fail_["w2"] = "Antwort HTTP 500";
  // w1 succeeds and leaves the queue; w2 fails and stays queued, and both outcomes are logged.
  n->Tick();
  n->WaitIdle();
  EXPECT_EQ(n->Queue().size(), 1u);
  auto log = n->DeliveryLog();
  ASSERT_EQ(log.size(), 2u);
  std::map<std::string, std::string> results;
  for (const auto& e : log) results[e.Channel] = e.Result + "/" + e.Error;
  EXPECT_EQ(results["Webhook „Eins“"], "gesendet/");
  EXPECT_EQ(results["Webhook „Zwei“"], "Fehler/Antwort HTTP 500");

  // Not due before its wait has passed; due after it.
  n->Tick();
  n->WaitIdle();
  EXPECT_EQ(sent().size(), 2u);
  now_ = now_.Add(std::chrono::seconds(31));
  n->Tick();
  n->WaitIdle();
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(n->Queue()[0].Attempts, 2);

  // Given up after the last attempt.
  for (int i = 0; i < kMaxAttempts; ++i) {
    now_ = now_.Add(std::chrono::hours(2));
    n->Tick();
    n->WaitIdle();
  }
  EXPECT_TRUE(n->Queue().empty());
  EXPECT_EQ(n->DeliveryLog()[0].Result, "aufgegeben");
  EXPECT_EQ(n->DeliveryLog()[0].Attempt, kMaxAttempts);
}

TEST_F(NotifierTest, RemovedChannelDropsItsMessagesAndQueueIsBounded) {
  auto n = make();
  ASSERT_TRUE(n->SetConfig(cfg_));
  // kMaxQueued events for two channels would queue twice kMaxQueued messages. The queue stays at
  // kMaxQueued, the surplus is logged as verworfen, and the log itself is capped at
  // kMaxLogEntries.
  std::vector<NotifyEvent> many(kMaxQueued, loopEvent());
  ASSERT_TRUE(n->Submit(many));
  EXPECT_EQ(n->Queue().size(), kMaxQueued);
  EXPECT_EQ(n->DeliveryLog().size(), std::min(kMaxQueued, kMaxLogEntries));
  EXPECT_EQ(n->DeliveryLog()[0].Result, "verworfen");
  // Removing w2 from the config drops its queued messages.
  cfg_.Webhooks.pop_back();
  ASSERT_TRUE(n->SetConfig(cfg_));
  for (const auto& q : n->Queue()) EXPECT_EQ(q.Channel, "w1");
}

// Real receivers on loopback: a webhook that hangs holds back only its own
// channel, a refusing one only fails, and the others deliver meanwhile.
TEST(NotifierReal, HangingAndRefusingReceiversDelayNothingElse) {
  TempDir dir;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds each request until release is set, at most 20 s, so this channel stays busy during the
  // checks.
  FakeVendor hanging([&](const VendorCall&) {
    released.wait_for(std::chrono::seconds(20));
    return VendorAnswer::Json("{}");
  });
  FakeVendor good([](const VendorCall&) { return VendorAnswer::Json("ok", 204); });
  NotifyConfig cfg;
  // Port 1 on loopback refuses the connection. Plain http is accepted here only because the host
  // is loopback.
  cfg.Webhooks = {{"hang", "Hängt", "json", hanging.base() + "/h", ""},
                  {"refuse", "Weigert", "json", "http://127.0.0.1:1/x", ""},
                  {"ok", "Geht", "discord", good.base() + "/api/webhooks/1/TOKEN", ""}};
  std::unique_ptr<SmtpReceiver> smtp;
  // Mail is tested only where a local SMTP receiver can run.
  if (SmtpReceiver::Available()) {
    smtp = std::make_unique<SmtpReceiver>();
    cfg.Mail = {true, "127.0.0.1", smtp->port(), "none", "", "", "panel@example.com", {"admin@example.com"}};
  }
  // No clock or sender is given, so this notifier really sends over the network.
  Notifier n(dir.path());
  ASSERT_TRUE(n.SetConfig(cfg));
  ASSERT_TRUE(n.Submit({loopEvent()}));
  auto t0 = std::chrono::steady_clock::now();
  n.Tick();
  // The good channels deliver while the hanging one still waits.
  for (int i = 0; i < 200 && good.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(good.Calls().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto body = boost::json::parse(good.Calls()[0].body).as_object();
  EXPECT_NE(std::string(body["content"].as_string()).find("Absturzschleife"), std::string::npos);
  if (smtp) {
    auto mails = smtp->WaitFor(1);
    ASSERT_EQ(mails.size(), 1u);
    // The subject is not ASCII, so it goes out as a base64 UTF-8 encoded word.
    EXPECT_NE(std::string(mails[0]["data"].as_string()).find("Subject: =?UTF-8?B?"), std::string::npos);
  }
  // While the hanging channel's send is under way, this tick must not start a second one, so
  // hanging.Calls() stays at 1.
  n.Tick();  // a second round starts nothing new for the channel under way
  release.set_value();
  n.WaitIdle();
  EXPECT_EQ(hanging.Calls().size(), 1u);
  std::map<std::string, std::string> results;
  for (const auto& e : n.DeliveryLog()) results[e.Channel] = e.Result;
  EXPECT_EQ(results["Webhook „Hängt“"], "gesendet");
  EXPECT_EQ(results["Webhook „Weigert“"], "Fehler");
  EXPECT_EQ(results["Webhook „Geht“"], "gesendet");
  // The refusal's text names the host only, never the address with its token.
  for (const auto& e : n.DeliveryLog()) EXPECT_EQ(e.Error.find("TOKEN"), std::string::npos);
  // Only the refused channel stays queued for a retry.
  ASSERT_EQ(n.Queue().size(), 1u);
  EXPECT_EQ(n.Queue()[0].Channel, "refuse");

  // "Test senden": sent at once, answered with the outcome.
  EXPECT_TRUE(n.Test("ok"));
  EXPECT_EQ(good.Calls().size(), 2u);
  EXPECT_FALSE(n.Test("refuse"));
  EXPECT_EQ(n.Test("nope").error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace panel::web
