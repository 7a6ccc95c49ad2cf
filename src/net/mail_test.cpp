/*
 * Tests the mail module in two parts. CheckMail and MailMessage are checked directly, with nothing
 * sent. SendMail runs against SmtpReceiver, a local SMTP server that these tests skip when python3
 * is missing. The receiver returns each received message as a record with from, to, data, tls and
 * login. Its Log() marks each command heard before any TLS upgrade as "clear <verb>", so tests can
 * prove that no login or mail data was sent in clear text.
 */
#include "net/mail.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/random.h"
#include "support/smtp_receiver.h"
#include "support/testutil.h"

namespace panel::net {
namespace {

using testing::SmtpReceiver;
using testing::TempDir;

MailServer local(int port) {
  MailServer s;
  s.host = "127.0.0.1";
  s.port = port;
  s.security = "none";
  return s;
}

// The subject's typographic quotes force an encoded Subject header, and the body holds a non-ASCII
// letter and newlines.
Mail mail() { return Mail{"panel@example.com", {"admin@example.com", "ops@example.org"}, "Absturzschleife: „Insel“", "Zeile 1\nÄrger\n"}; }

TEST(Mail, ChecksBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(MailServer&, Mail&)> change;
    const char* err;
  };
  // Each case starts from valid settings and changes one thing; the expected text is the fault
  // CheckMail names first. Port 25 is never contacted.
  const Case cases[] = {
      {"ok", [](MailServer&, Mail&) {}, ""},
      {"no host", [](MailServer& s, Mail&) { s.host = ""; }, "SMTP-Server fehlt oder ist ungültig"},
      {"host with a path", [](MailServer& s, Mail&) { s.host = "a/b"; }, "SMTP-Server fehlt oder ist ungültig"},
      {"port", [](MailServer& s, Mail&) { s.port = 70000; }, "SMTP-Port muss zwischen 1 und 65535 liegen"},
      {"security", [](MailServer& s, Mail&) { s.security = "ssl"; }, "unbekannte Verschlüsselung"},
      {"clear text to another host", [](MailServer& s, Mail&) { s.host = "mail.example.com"; },
       "ohne Verschlüsselung nur an einen SMTP-Server auf diesem Rechner (localhost)"},
      {"password with a line break", [](MailServer& s, Mail&) { s.password = "a\r\nRSET"; },
       "Benutzer oder Passwort enthält Steuerzeichen"},
      {"sender header injection", [](MailServer&, Mail& m) { m.from = "a@b.c\r\nBcc: x@y.z"; },
       "ungültige Absenderadresse"},
      {"no recipient", [](MailServer&, Mail& m) { m.to.clear(); }, "mindestens ein Empfänger nötig"},
      {"recipient with brackets", [](MailServer&, Mail& m) { m.to = {"<x@y.z>"}; },
       "ungültige Empfängeradresse: <x@y.z>"},
      {"too many", [](MailServer&, Mail& m) { m.to.assign(21, "a@b.c"); }, "höchstens 20 Empfänger"},
  };
  for (const auto& c : cases) {
    MailServer s = local(25);
    Mail m = mail();
    c.change(s, m);
    auto st = CheckMail(s, m);
    // An empty expected text stands for success.
    EXPECT_EQ(st ? "" : st.error().text, c.err) << c.name;
  }
}

TEST(Mail, MessageHeadersAndBody) {
  std::string msg = MailMessage(mail(), Time::UnixUTC(1765000000), "abc@example.com");
  EXPECT_NE(msg.find("Date: Sat, 06 Dec 2025 05:46:40 +0000\r\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("To: admin@example.com, ops@example.org\r\n"), std::string::npos);
  // The subject is short enough to fit in one encoded word, so the whole header is a single
  // "=?UTF-8?B?…?=".
  EXPECT_NE(msg.find("Subject: =?UTF-8?B?" + Base64Std("Absturzschleife: „Insel“") + "?=\r\n"), std::string::npos)
      << msg;
  // The blank line ends the headers, and the short body's base64 fits in one 76-character line.
  EXPECT_NE(msg.find("\r\n\r\n" + Base64Std("Zeile 1\nÄrger\n") + "\r\n"), std::string::npos);
  Mail evil = mail();
  evil.subject = "x\r\nBcc: y@z";
  // The CR LF in the subject must turn into spaces, so no line may begin with "Bcc:".
  EXPECT_EQ(MailMessage(evil, Time::UnixUTC(0), "i@d").find("\r\nBcc:"), std::string::npos);
}

TEST(Mail, DeliveredToARealServer) {
  if (!SmtpReceiver::Available()) GTEST_SKIP() << "python3 fehlt";
  SmtpReceiver rx;
  ASSERT_GT(rx.port(), 0);
  ASSERT_TRUE(SendMail(local(rx.port()), mail()));
  // WaitFor(1) waits for one message, and exactly that one is expected.
  auto got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"].as_string(), "panel@example.com");
  EXPECT_EQ(got[0]["to"].as_array().size(), 2u);
  EXPECT_NE(std::string(got[0]["data"].as_string()).find(Base64Std("Zeile 1\nÄrger\n")), std::string::npos);
}

// TLS from the first byte and STARTTLS, each with a login (LOGIN, and PLAIN
// where only that is offered): the certificate is checked, a wrong password
// is an error, and the message arrives encrypted with the login made.
TEST(Mail, EncryptedWithLoginAndCheckedCertificate) {
  if (!SmtpReceiver::Available()) GTEST_SKIP() << "python3 fehlt";
  TempDir certs;
  ASSERT_TRUE(testing::MakeTestCertificate(certs.path()));
  struct Case {
    const char* security;
    const char* auth;
  };
  // TLS from the start and STARTTLS with both LOGIN and PLAIN offered, and STARTTLS with only
  // PLAIN offered.
  for (const Case& c : {Case{"tls", "LOGIN PLAIN"}, Case{"starttls", "LOGIN PLAIN"}, Case{"starttls", "PLAIN"}}) {
    SCOPED_TRACE(std::string(c.security) + " " + c.auth);
    SmtpReceiver::Options o{certs.path() + "/cert.pem", certs.path() + "/key.pem"};
    o.tls = std::string(c.security) == "tls";
    o.user = "panel";
    o.password = "geheim";
    o.auth = c.auth;
    SmtpReceiver rx(o);
    ASSERT_GT(rx.port(), 0);
    MailServer s = local(rx.port());
    s.security = c.security;
    s.user = "panel";
    s.password = "geheim";
    s.timeout_ms = 3000;
    // The server's certificate is checked: unknown to the system, refused.
    auto refused = SendMail(s, mail());
    ASSERT_FALSE(refused) << "unchecked certificate accepted";
    s.ca_file = certs.path() + "/cert.pem";
    s.password = "falsch";
    auto denied = SendMail(s, mail());
    ASSERT_FALSE(denied);
    // With the right CA but a wrong password, SendMail still fails with its own "fehlgeschlagen"
    // message.
    EXPECT_NE(denied.error().text.find("fehlgeschlagen"), std::string::npos) << denied.error().text;
    s.password = "geheim";
    auto st = SendMail(s, mail());
    ASSERT_TRUE(st) << st.error().text;
    // Only the third attempt delivered, so the receiver holds exactly one message.
    auto got = rx.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["tls"].as_bool());
    EXPECT_TRUE(got[0]["login"].as_bool());
    EXPECT_EQ(got[0]["to"].as_array().size(), 2u);
    EXPECT_NE(std::string(got[0]["data"].as_string()).find(Base64Std("Zeile 1\nÄrger\n")), std::string::npos);
    // nothing but the greeting before the upgrade
    for (const char* verb : {"AUTH", "MAIL", "RCPT", "DATA"}) {
      EXPECT_EQ(rx.Log().find(std::string("clear ") + verb), std::string::npos) << verb << "\n" << rx.Log();
    }
  }
}

// STARTTLS asked for, and a server (or whoever stands between) that does not
// offer it, or offers and then refuses it: nothing is sent, above all not the
// login, although that server offers AUTH in clear text.
TEST(Mail, StarttlsMissingIsRefusedNotSentInClear) {
  if (!SmtpReceiver::Available()) GTEST_SKIP() << "python3 fehlt";
  TempDir certs;
  ASSERT_TRUE(testing::MakeTestCertificate(certs.path()));
  // In "hide" mode, the server does not offer STARTTLS; in "deny" mode, it offers it and then
  // refuses it.
  for (const char* mode : {"hide", "deny"}) {
    SCOPED_TRACE(mode);
    SmtpReceiver::Options o{certs.path() + "/cert.pem", certs.path() + "/key.pem"};
    o.starttls = mode;
    o.user = "panel";
    o.password = "geheim";
    SmtpReceiver rx(o);
    ASSERT_GT(rx.port(), 0);
    MailServer s = local(rx.port());
    s.security = "starttls";
    s.user = "panel";
    s.password = "geheim";
    s.ca_file = certs.path() + "/cert.pem";
    s.timeout_ms = 3000;
    auto st = SendMail(s, mail());
    ASSERT_FALSE(st) << "sent without encryption";
    EXPECT_NE(st.error().text.find("fehlgeschlagen"), std::string::npos) << st.error().text;
    const std::string log = rx.Log();
    // Seeing EHLO shows the failure came from the missing upgrade, not from an unreachable server.
    EXPECT_NE(log.find("clear EHLO"), std::string::npos) << log;  // the receiver was reached
    for (const char* verb : {"AUTH", "MAIL", "RCPT", "DATA"}) {
      // Here the whole log is searched, not just its cleartext lines: none of these commands may
      // appear at all.
      EXPECT_EQ(log.find(verb), std::string::npos) << verb << "\n" << log;
    }
    EXPECT_TRUE(rx.Messages().empty());
  }
}

// A server that accepts and never speaks, and a port nobody listens on:
// both end within the time limit with an error.
TEST(Mail, HangingAndRefusingServers) {
  // A socket that listens but never accepts. The kernel completes the connection into the backlog,
  // so curl connects and then waits for a greeting that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Binding port 0 lets the system choose a free port; getsockname reads it back into a.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  MailServer s = local(ntohs(a.sin_port));
  s.timeout_ms = 800;
  auto t0 = std::chrono::steady_clock::now();
  auto st = SendMail(s, mail());
  EXPECT_FALSE(st);
  // The 800 ms limit has to end the wait well inside three seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ::close(fd);
  // With the socket closed, nothing listens on that port any more, so the connection is refused at
  // once.
  auto refused = SendMail(s, mail());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
  EXPECT_NE(refused.error().text.find("nimmt keine Verbindung an"), std::string::npos) << refused.error().text;
}

}  // namespace
}  // namespace panel::net
