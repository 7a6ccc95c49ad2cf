/*
 * Sends one plain-text mail over SMTP with libcurl. CheckMail validates the server settings and
 * every address and returns the first fault. MailMessage renders the headers and a base64 body,
 * and encodeHeader turns non-ASCII header values into "=?UTF-8?B?…?=" words. SendMail runs
 * CheckMail first, then builds the message with a random Message-ID. It hands the message to curl
 * through onRead, which feeds it out of a string_view that must live until curl_easy_perform
 * returns.
 */
#include "net/mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/random.h"
#include "net/curl_easy.h"
#include "net/http.h"

namespace panel::net {
namespace {

bool hasControl(std::string_view s) {
  // Bytes of 0x80 and above pass, so UTF-8 text is allowed; only ASCII control bytes and DEL
  // count.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// "=?UTF-8?B?…?=" words for a header value that is not plain ASCII; each
// encoded word stays below the 75 characters a word may have.
std::string encodeHeader(std::string_view v) {
  // Printable ASCII goes out unchanged; anything else, including UTF-8, gets encoded.
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) return std::string(v);
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    // 45 bytes give 60 base64 characters; never split a UTF-8 sequence
    size_t n = std::min<size_t>(45, v.size() - i);
    while (n > 0 && i + n < v.size() && (static_cast<unsigned char>(v[i + n]) & 0xC0) == 0x80) --n;
    // A zero n means 45 continuation bytes in a row, which is not valid UTF-8; taking 45 anyway
    // keeps the loop moving.
    if (n == 0) n = std::min<size_t>(45, v.size() - i);
    // Each further word starts a folded continuation line. For example, 50 bytes of two-byte
    // characters give 44 bytes (22 characters) in the first word and 6 in the second, since byte
    // 45 is a continuation byte.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Std(v.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

std::string hostForURL(const std::string& host) {
  // An IPv6 literal such as ::1 becomes [::1] so that its colons are not read as the port
  // separator; hosts already bracketed are left as they are.
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

struct reader {
  std::string_view data;
};

// libcurl's upload read callback: it copies at most size*n bytes and advances the view, and the 0
// it returns once the view is empty ends the upload.
size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* r = static_cast<reader*>(ud);
  size_t take = std::min(size * n, r->data.size());
  std::memcpy(buf, r->data.data(), take);
  r->data.remove_prefix(take);
  return take;
}

}  // namespace

bool ValidMailAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  // The last '@' splits local part from domain; it must have at least one byte on each side.
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  return std::all_of(a.begin(), a.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::strchr("\"<>(),;:\\[]", c);
  });
}

Status CheckMail(const MailServer& s, const Mail& m) {
  // Space, '/', '?', '#' and '@' would change the meaning of the URL SendMail builds from the
  // host, so any of them rejects it.
  if (s.host.empty() || hasControl(s.host) || s.host.find_first_of(" /?#@") != std::string::npos) {
    return Fail("SMTP-Server fehlt oder ist ungültig");
  }
  if (s.port < 1 || s.port > 65535) return Fail("SMTP-Port muss zwischen 1 und 65535 liegen");
  if (s.security != "starttls" && s.security != "tls" && s.security != "none") return Fail("unbekannte Verschlüsselung");
  // Cleartext is allowed only to a loopback host, so user and password never leave the machine
  // unencrypted.
  if (s.security == "none" && !LoopbackHost(s.host)) {
    return Fail("ohne Verschlüsselung nur an einen SMTP-Server auf diesem Rechner (localhost)");
  }
  // A CR or LF in these could inject SMTP commands after the login.
  if (hasControl(s.user) || hasControl(s.password)) return Fail("Benutzer oder Passwort enthält Steuerzeichen");
  if (!ValidMailAddress(m.from)) return Fail("ungültige Absenderadresse");
  if (m.to.empty()) return Fail("mindestens ein Empfänger nötig");
  if (m.to.size() > kMaxRecipients) return Failf("höchstens {} Empfänger", kMaxRecipients);
  for (const auto& t : m.to) {
    if (!ValidMailAddress(t)) return Failf("ungültige Empfängeradresse: {}", t);
  }
  return {};
}

std::string MailMessage(const Mail& m, const Time& date, std::string_view message_id) {
  std::string subject = m.subject;
  // Control bytes become spaces, so a CR LF in the subject cannot start a new header line such as
  // Bcc.
  std::replace_if(subject.begin(), subject.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
  std::string out;
  // in UTC: the C library's names of days and months, no offset to work out
  out += "Date: " + Time::UnixUTC(date.UnixSec()).Strftime("%a, %d %b %Y %H:%M:%S") + " +0000\r\n";
  out += "From: " + encodeHeader(DisplayName) + " <" + m.from + ">\r\n";
  // Addresses go in raw, with no encoding; SendMail has them pass ValidMailAddress through
  // CheckMail first.
  out += "To: " + go::Join(m.to, ", ") + "\r\n";
  out += "Subject: " + encodeHeader(subject) + "\r\n";
  out += "Message-ID: <" + std::string(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  std::string b64 = Base64Std(m.body);
  // The body's base64 is cut into lines of at most 76 characters, each ended with CR LF.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

Status SendMail(const MailServer& s, const Mail& m) {
  // Nothing is sent, and no curl handle is made, when a setting or address is invalid.
  if (auto st = CheckMail(s, m); !st) return st;
  detail::Easy c = detail::NewEasy();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url =
      (s.security == "tls" ? "smtps://" : "smtp://") + hostForURL(s.host) + ":" + std::to_string(s.port);
  // 12 random bytes give a 24-character hex ID. If RandomBytes fails, "x" is used instead, so the
  // ID is still well formed.
  auto rnd = RandomBytes(12);
  // CheckMail has ensured that from contains an '@', so the domain after the last one is never out
  // of range.
  const std::string domain = m.from.substr(m.from.rfind('@') + 1);
  const std::string msg = MailMessage(m, Time::Now(), (rnd ? HexLower(*rnd) : "x") + "@" + domain);
  // msg and rd, like from and rcpt, must stay alive until curl_easy_perform returns, because curl
  // reads them during the transfer.
  reader rd{msg};
  curl_slist* rcpt = nullptr;
  for (const auto& t : m.to) rcpt = curl_slist_append(rcpt, ("<" + t + ">").c_str());
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Only SMTP and SMTPS may be spoken on this handle.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes TLS mandatory: with starttls, a server that lacks or refuses STARTTLS
  // ends the transfer before the login is sent.
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL, s.security == "none" ? CURLUSESSL_NONE : CURLUSESSL_ALL);
  if (!s.ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, s.ca_file.c_str());
  if (!s.user.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, s.password.c_str());
  }
  const std::string from = "<" + m.from + ">";
  curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &rd);
  // The size is known in advance, so curl does not have to find the end of the upload only by
  // reading.
  curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, s.timeout_ms);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, s.timeout_ms);
  // NOSIGNAL keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c.get());
  // The recipient list is freed only after the transfer, since curl uses it during perform.
  curl_slist_free_all(rcpt);
  if (rc != CURLE_OK) {
    // Every transfer failure is reported as Unavailable, with the host, the port and libcurl's
    // description.
    return Failf(ErrorKind::Unavailable, "E-Mail über {}:{} fehlgeschlagen: {}", s.host, s.port,
                 detail::TransferText(rc, errbuf));
  }
  return {};
}

}  // namespace panel::net
