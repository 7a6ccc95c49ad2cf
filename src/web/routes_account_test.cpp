/*
 * Tests the account code: CleanContact's trimming, byte limits and address and phone checks
 * through a case table; ChangeNotes and PlannedWork on a small in-memory tree and on the embedded
 * files; and the password route through a Router over an in-process Server with a temporary store.
 * The password test seeds two users and three sessions and checks which ones survive a change.
 */
#include "web/routes_account.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "web/auth.h"
#include "web/server.h"

namespace panel::web {
namespace {

// A null error means cleaning must succeed, with the phone and company as given in the last two
// fields.
TEST(Account, ContactLimitsAndChecks) {
  struct {
    const char* name;
    std::string email, phone, company;
    const char* error;
    std::string wantPhone, wantCompany;
  } cases[] = {
      {"empty is fine", "", "", "", nullptr, "", ""},
      {"bare address, trimmed", "  erika@example.com \n", " +49 (0)30/123-45.6 ", "", nullptr, "+49 (0)30/123-45.6", ""},
      {"international address", "jörg@bücher.de", "", "", nullptr, "", ""},
      {"display name", "Erika <erika@example.com>", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"angle brackets", "<erika@example.com>", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"comment", "erika@example.com (privat)", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"quoted local part", "\"erika\"@example.com", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"two addresses", "a@b.de, c@d.de", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"no domain", "erika@", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"double dot", "erika..m@example.com", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"no at", "erika", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"header injection", "a@b.de\r\nBcc: x@y.de", "", "", "ungültige E-Mail-Adresse", "", ""},
      {"letters in phone", "", "0800 CALL ME", "", "ungültige Telefonnummer", "", ""},
      {"35 digits cut to 30", "", std::string(35, '7'), "", nullptr, std::string(30, '7'), ""},
      {"company of 150 bytes", "", "", std::string(150, 'c'), nullptr, "", std::string(120, 'c')},
      {"never cut inside a character", "", "", std::string(119, 'c') + "ü", nullptr, "", std::string(119, 'c')},
  };
  // Every case also pads Zip with blanks around 16 digits; trimmed and cut to 12 bytes, it must
  // read "123456789012".
  for (const auto& c : cases) {
    store::Contact in;
    in.Email = c.email;
    in.Phone = c.phone;
    in.Company = c.company;
    in.Zip = "  1234567890123456 ";
    auto st = CleanContact(in);
    if (c.error) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text, c.error) << c.name;
      // A refused contact has nothing further to compare.
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    EXPECT_EQ(in.Phone, c.wantPhone) << c.name;
    EXPECT_EQ(in.Company, c.wantCompany) << c.name;
    EXPECT_EQ(in.Zip, "123456789012") << c.name;
  }
}

TEST(Account, ChangeNotesNewestFirst) {
  // Only stand-0, stand-3 and stand-17 count: x, the empty level and -1 don't parse, and sub/ and
  // hosting/ don't match the "game/stand-" prefix.
  StaticFS files = {
      {"game/stand-0.md", "# Stand 0\n"},       {"game/stand-17.md", "\n  # Stand 17\n\n- neu\n\n"},
      {"game/stand-3.md", "# Stand 3"},         {"game/stand-x.md", "kein Stand"},
      {"game/stand-.md", "leer"},               {"game/stand--1.md", "negativ"},
      {"game/sub/stand-5.md", "tiefer"},        {"hosting/stand-99.md", "andere Art"},
      {"game/geplant.md", "  Backups \n\n\nRechte\n  \n"},
  };
  auto notes = ChangeNotes(files, "game");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].Level, 17);
  // The body is trimmed at both ends; blank lines inside it stay.
  EXPECT_EQ(notes[0].Text, "# Stand 17\n\n- neu");
  EXPECT_EQ(notes[1].Level, 3);
  EXPECT_EQ(notes[2].Level, 0);
  EXPECT_EQ(PlannedWork(files, "game"), (std::vector<std::string>{"Backups", "Rechte"}));
  EXPECT_TRUE(PlannedWork(files, "none").empty());

  // the embedded notes of this product: every level up to the current one
  auto real = ChangeNotes(ChangelogFiles(), "game");
  ASSERT_EQ(real.size(), 18u);
  EXPECT_EQ(real.front().Level, 17);
  EXPECT_EQ(real.back().Level, 0);
  EXPECT_FALSE(PlannedWork(ChangelogFiles(), "game").empty());
  EXPECT_FALSE(ChangeNotes(ChangelogFiles(), "hosting").empty());
}

// Password change on an in-process server: the length first, then the old
// password; other sessions of the user end, the current one and other
// users' sessions stay.
TEST(Account, PasswordChangeEndsOtherSessions) {
  // mkdtemp replaces the XXXXXX and creates the directory; it is removed at the end.
  char tmpl[] = "/tmp/webapi-account-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto st = store::Store::Open(dir);
  ASSERT_TRUE(st);
  Server s(std::move(*st), Product{});
  // Three 64-byte session cookies; the store keys sessions by SessionKey of the cookie, not by the
  // cookie itself.
  const std::string mine(64, 'a'), other(64, 'b'), foreign(64, 'c');
  ASSERT_TRUE(s.Store().Update([&](store::Data& d) -> Status {
    if (auto x = d.SetPassword("erika", "admin", "altes-passwort"); !x) return x;
    if (auto x = d.SetPassword("max", "admin", "max-passwort-1"); !x) return x;
    Time until = Time::Now().Add(kSessionTTL);
    d.Sessions[SessionKey(mine)] = {"erika", until};
    d.Sessions[SessionKey(other)] = {"erika", until};
    d.Sessions[SessionKey(foreign)] = {"max", until};
    return {};
  }));
  Router r;
  AddAccountRoutes(s, r);
  // Every request carries the X-Requested-With header and the cookie of session mine, so the
  // current session is known to the handler.
  auto post = [&](const std::string& body) {
    Request q;
    q.method = "POST";
    q.path = "/api/account/password";
    q.body = body;
    q.headers.emplace("X-Requested-With", "panel");
    q.headers.emplace("Cookie", "redazedivu_session=" + mine);
    Response w;
    auto m = r.Find(q);
    EXPECT_TRUE(m.handler);
    (*m.handler)(q, w);
    return w;
  };
  struct {
    const char* body;
    int status;
    const char* reply;
  } refusals[] = {
      {R"({"old":"falsch","new":"123456789"})", 400,
       "{\"error\":\"das neue Passwort muss mindestens 10 Zeichen haben\"}\n"},
      {R"({"old":"falsch","new":"1234567890"})", 400, "{\"error\":\"aktuelles Passwort ist falsch\"}\n"},
      {R"(["old"])", 400, "{\"error\":\"ungültige Anfrage\"}\n"},
      {R"({"old":1,"new":"1234567890"})", 400, "{\"error\":\"ungültige Anfrage\"}\n"},
  };
  for (const auto& c : refusals) {
    auto w = post(c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
  size_t sessions = 0;
  s.Store().View([&](const store::Data& d) { sessions = d.Sessions.size(); });
  // None of the refusals may touch the sessions.
  EXPECT_EQ(sessions, 3u);

  // Keys are spelled in another case than the route's old and new; the test expects the change to
  // succeed anyway.
  auto w = post(R"({"OLD":"altes-passwort","New":"neues-passwort"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  s.Store().View([&](const store::Data& d) {
    EXPECT_TRUE(d.Sessions.contains(SessionKey(mine)));
    EXPECT_FALSE(d.Sessions.contains(SessionKey(other)));
    EXPECT_TRUE(d.Sessions.contains(SessionKey(foreign)));
    EXPECT_TRUE(d.CheckPassword("erika", "neues-passwort"));
    EXPECT_FALSE(d.CheckPassword("erika", "altes-passwort"));
    EXPECT_TRUE(d.CheckPassword("max", "max-passwort-1"));
    ASSERT_FALSE(d.Activity.empty());
    // Index 0 is the newest activity entry.
    EXPECT_EQ(d.Activity[0].Text, "Passwort geändert");
    EXPECT_EQ(d.Activity[0].User, "erika");
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace panel::web
