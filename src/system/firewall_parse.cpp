// Reading ufw's numbered rule list and marking the rules that keep the
// machine reachable.
#include "system/firewall.h"

#include <charconv>
#include <map>

#include <re2/re2.h>

#include "core/goutil.h"

namespace panel::system {

namespace {

// One rule line of "ufw status numbered". Matched byte-wise (Latin-1): the
// pattern only anchors on ASCII, and a comment with broken UTF-8 must still
// parse instead of silently hiding its rule.
const RE2& ruleLine() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(
        R"(^\[\s*(\d+)\]\s+(.+?)\s{2,}(ALLOW|DENY|REJECT|LIMIT)(?: (IN|OUT|FWD))?\s+(.+?)(?:\s+#\s*(.*))?$)", o);
  }();
  return re;
}

void removeAll(std::string& s, std::string_view what) {
  for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
}

}  // namespace

UFWList parseUFW(std::string_view text) {
  UFWList out;
  const RE2& re = ruleLine();
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);

    if (line.starts_with("Status: active")) out.Active = true;
    std::string num, to, action, from, comment;
    if (!RE2::PartialMatch(line, re, &num, &to, &action, static_cast<void*>(nullptr), &from, &comment)) continue;
    FWRule r;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), r.Num);
    if (ec != std::errc() || p != num.data() + num.size()) continue;  // no such rule number in ufw
    r.To = go::TrimSpace(to);
    r.Action = action;
    r.From = go::TrimSpace(from);
    r.Comment = comment;
    r.Raw = go::TrimSpace(line.substr(line.find(']') + 1));
    if (r.To.find("(v6)") != std::string::npos || r.From.find("(v6)") != std::string::npos) {
      r.V6 = true;
      removeAll(r.To, "(v6)");
      removeAll(r.From, "(v6)");
      r.To = go::TrimSpace(r.To);
      r.From = go::TrimSpace(r.From);
    }
    out.Rules.push_back(std::move(r));
  }
  return out;
}

void markGuards(std::vector<FWRule>& rules, const std::vector<FWNeed>& needs) {
  // ufw creates an IPv4 and an IPv6 rule for one allow command; a third open
  // rule for the same destination means the port stays open without the
  // guarded one, so none of them needs protection any more.
  std::map<std::string, int> open;
  for (const auto& r : rules) {
    if (r.Action == "ALLOW" && (r.From == "Anywhere" || r.From == "Anywhere on all")) ++open[r.To];
  }
  for (auto& r : rules) {
    bool access = false;
    for (size_t i = 0; i < needs.size() && i < 2; ++i) access = access || r.To == needs[i].Port;
    auto it = open.find(r.To);
    int count = it == open.end() ? 0 : it->second;
    r.Guard = r.Action == "ALLOW" && !r.V6 && access && count <= 2;
  }
}

}  // namespace panel::system
