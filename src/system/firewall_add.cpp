// The checks of the rule form. Every value that reaches ufw has been reduced
// to digits, a fixed word, a normalised address or a comment of letters,
// digits and a few punctuation marks, and each travels as one argument.
#include "system/firewall_internal.h"

#include <charconv>

#include <re2/re2.h>

namespace panel::system {

namespace {

constexpr size_t kCommentMaxChars = 60;

RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& portRE() {
  static const RE2 re(R"(^[0-9]{1,5}(:[0-9]{1,5})?$)", quiet());
  return re;
}

// The character count is checked apart: a bounded Unicode class would blow
// up the matcher's memory.
const RE2& commentRE() {
  static const RE2 re(R"(^[\p{L}\p{N} .,:_()/+-]*$)", quiet());
  return re;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

int portValue(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Whether a port or range text covers the given port number text.
bool covers(std::string_view port, std::string_view need) {
  if (port == need) return true;
  int n = portValue(need);
  size_t colon = port.find(':');
  if (colon == std::string_view::npos) return n > 0 && portValue(port) == n;  // "022" is port 22
  return n >= portValue(port.substr(0, colon)) && n <= portValue(port.substr(colon + 1));
}

// Port values must be real ports and a range must run upwards; ufw refuses
// anything else, and the simulation must not store what ufw would refuse.
bool portValuesOK(std::string_view port) {
  size_t colon = port.find(':');
  int lo = portValue(port.substr(0, colon));
  if (lo < 1 || lo > 65535) return false;
  if (colon == std::string_view::npos) return true;
  int hi = portValue(port.substr(colon + 1));
  return hi >= 1 && hi <= 65535 && lo < hi;
}

const RE2& needPortRE() {
  static const RE2 re(R"(^[0-9]{1,5}/(tcp|udp)$)", quiet());
  return re;
}

}  // namespace

Status checkExtraNeeds(const std::vector<FWNeed>& extra) {
  if (extra.size() > kMaxExtraNeeds) return Fail("zu viele Port-Freigaben");
  for (const auto& n : extra) {
    int port = portValue(std::string_view(n.Port).substr(0, n.Port.find('/')));
    if (!RE2::FullMatch(n.Port, needPortRE()) || port < 1 || port > 65535 ||
        runeCount(n.Comment) > kCommentMaxChars || !RE2::PartialMatch(n.Comment, commentRE())) {
      return Fail("ungültige Port-Freigabe");
    }
  }
  return {};
}

Result<AddRule> checkAdd(const AddParams& p, const std::vector<FWNeed>& needs) {
  AddRule r;
  if (p.Action != "allow" && p.Action != "deny") return Fail("ungültige Aktion");
  r.Deny = p.Action == "deny";
  if (!p.Port.empty() && (!RE2::PartialMatch(p.Port, portRE()) || !portValuesOK(p.Port))) {
    return Fail("Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)");
  }
  r.Port = p.Port;
  if (!p.Proto.empty() && p.Proto != "tcp" && p.Proto != "udp") return Fail("ungültiges Protokoll");
  r.Proto = p.Proto;
  if (r.Port.find(':') != std::string::npos && r.Proto.empty()) {
    return Fail("für einen Bereich bitte TCP oder UDP wählen");
  }
  if (!p.From.empty()) {
    auto n = NormalizeCIDR(p.From);
    if (!n) return std::unexpected(n.error());
    r.From = *n;
    for (std::string_view cut : {"/32", "/128"}) {
      if (r.From.ends_with(cut)) r.From.resize(r.From.size() - cut.size());
    }
  }
  if (r.Port.empty() && r.From.empty()) return Fail("bitte einen Port oder eine IP-Adresse angeben");
  if (runeCount(p.Comment) > kCommentMaxChars || !RE2::PartialMatch(p.Comment, commentRE())) {
    return Fail("Bemerkung: höchstens 60 Zeichen, keine Sonderzeichen");
  }
  r.Comment = p.Comment;
  if (r.Deny && r.From.empty()) {
    for (size_t i = 0; i < needs.size() && i < 2; ++i) {
      std::string_view need = needs[i].Port;
      // A range that spans the port would lock the machine away just as well.
      if (covers(r.Port, need.substr(0, need.find('/')))) {
        return Fail("dieser Port wird für den Zugang zum Server gebraucht (" + needs[i].Comment +
                    ") und kann nicht für alle gesperrt werden");
      }
    }
  }
  return r;
}

std::vector<std::string> ufwAddArgs(const AddRule& r) {
  std::vector<std::string> a;
  if (r.Deny) a = {"insert", "1", "deny"};
  else a = {"allow"};
  if (!r.Proto.empty()) a.insert(a.end(), {"proto", r.Proto});
  a.insert(a.end(), {"from", r.From.empty() ? "any" : r.From, "to", "any"});
  if (!r.Port.empty()) a.insert(a.end(), {"port", r.Port});
  if (!r.Comment.empty()) a.insert(a.end(), {"comment", r.Comment});
  return a;
}

}  // namespace panel::system
