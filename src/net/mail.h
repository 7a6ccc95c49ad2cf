#pragma once
// Outbound e-mail over SMTP on libcurl, beside the HTTP client: one
// plain-text message (UTF-8) to a few recipients, encrypted with STARTTLS or
// TLS from the first byte; without encryption only to this machine, so a
// password never crosses a network in the clear.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"

namespace panel::net {

// Recipients of one message.
inline constexpr size_t kMaxRecipients = 20;
// The whole exchange, connection included.
inline constexpr long kMailTimeoutMs = 30'000;

struct MailServer {
  std::string host;
  int port = 587;
  std::string security = "starttls";  // "starttls", "tls" or "none" (this machine only)
  std::string user;                   // no login when empty
  std::string password;
  // A CA bundle to check the server's certificate against instead of the
  // system's (PANEL_NOTIFY_CA; tests with their own certificate authority).
  std::string ca_file;
  long timeout_ms = kMailTimeoutMs;
};

struct Mail {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
};

// An address as the panel accepts it: local part "@" domain, printable
// ASCII without spaces, quotes, angle brackets, commas or semicolons, at most
// 254 bytes; so it can go into a header and an SMTP command unchanged.
bool ValidMailAddress(std::string_view a);

// Checks the server settings and the message's addresses; the German text
// of the first fault.
Status CheckMail(const MailServer& s, const Mail& m);

// The message as it is sent: headers (Subject RFC 2047-encoded), a blank
// line, the body base64-encoded in lines of 76 characters.
std::string MailMessage(const Mail& m, const Time& date, std::string_view message_id);

// Sends m. The error text names the server and what went wrong (libcurl's
// words: "Login denied", "Couldn't connect to server", …).
Status SendMail(const MailServer& s, const Mail& m);

}  // namespace panel::net
