// The account page and the change notes: password change, contact data, the
// notes of every build level and the planned work.
#include "web/routes_account.h"

#include <algorithm>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/random.h"
#include "stats/procfs.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/server.h"

namespace panel::web {

namespace {

// Each password change draws a fresh salt of this many bytes.
constexpr size_t kSaltBytes = 16;

// Body of the password change: the current password and the new one.
struct passwordReq {
  std::string Old, New;
  template <class V>
  void json(V& v) {
    v("old", Old);
    v("new", New);
  }
};

// Reply of GET /api/changelog: current build level, version, the notes newest first, and the
// planned-work lines.
struct changelogReply {
  std::string Current, Version;
  std::vector<ChangeNote> Entries;
  std::vector<std::string> Planned;
  template <class V>
  void json(V& v) {
    v("current", Current);
    v("version", Version);
    v("entries", Entries);
    v("planned", Planned);
  }
};

// ASCII atext of an address's atoms; bytes of UTF-8 characters count too, so
// that international addresses pass.
bool atext(unsigned char c) {
  // Any byte of 0x80 or above passes, so each byte of a multibyte character such as "ö" (two
  // bytes, both ≥ 0x80) is accepted.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// atoms joined by single dots
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // s[i + 1] is in range: the last byte is not a dot, so a dot is never the last index. "a..b"
      // fails here.
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!atext(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

void changePassword(Server& s, Request& r, Response& w) {
  passwordReq in;
  if (!ReadJSON(r, in)) return WriteError(w, 400, kBadRequest);
  // Length is checked in bytes and before the old password, so a 9-byte new password is refused
  // even when the old one is wrong.
  if (in.New.size() < kMinPassword) return WriteError(w, 400, "das neue Passwort muss mindestens 10 Zeichen haben");
  const std::string user = CurrentUser(r);
  // Both hashes are computed outside the store lock; the change is committed
  // only if the record is still the one the old password matched.
  auto u = CheckUserPassword(s, user, in.Old);
  // u keeps the record the old password matched; its hash, salt and iteration count are compared
  // again under the lock.
  if (!u) return WriteError(w, 400, "aktuelles Passwort ist falsch");
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) return WriteError(w, 400, salt.error().text);
  auto key = HashOffLock(in.New, *salt, store::kPasswordIter);
  if (!key) return WriteError(w, 400, key.error().text);
  // The caller's own session key, kept while the user's other sessions are deleted below.
  const std::string keep = SessionKey(r.Cookie(SessionCookieName()));
  auto st = s.Store().Update([&](store::Data& d) -> Status {
    auto it = std::find_if(d.Users.begin(), d.Users.end(), [&](const store::User& x) { return x.Name == user; });
    // If another change was committed between the check and this update, the stored fields differ
    // and the request is refused, not applied over it.
    if (it == d.Users.end() || it->Hash != u->Hash || it->Salt != u->Salt || it->Iter != u->Iter)
      return panel::Fail("aktuelles Passwort ist falsch");  // changed meanwhile
    it->Hash = Base64Std(*key);
    it->Salt = Base64Std(*salt);
    it->Iter = store::kPasswordIter;
    // Erase returns the next iterator, so the loop advances only when nothing was removed.
    for (auto s = d.Sessions.begin(); s != d.Sessions.end();) {
      if (s->second.User == user && s->first != keep) s = d.Sessions.erase(s);
      else ++s;
    }
    d.Log(user, "Passwort geändert");
    return {};
  });
  if (!st) return WriteError(w, 400, st.error().text);
  WriteJSON(w, 200, OkReply{});
}

void getContact(Server& s, Request&, Response& w) {
  store::Contact c;
  // The contact is copied under the read lock and written out after it is released.
  s.Store().View([&](const store::Data& d) { c = d.Contact; });
  WriteJSON(w, 200, c);
}

void saveContact(Server& s, Request& r, Response& w) {
  store::Contact c;
  if (!ReadJSON(r, c)) return WriteError(w, 400, kBadRequest);
  // Cleaning runs before the store lock; the reply returns the cleaned values, so the browser sees
  // what was trimmed and cut.
  auto st = CleanContact(c);
  if (!st) return WriteError(w, 400, st.error().text);
  const std::string user = CurrentUser(r);
  auto saved = s.Store().Update([&](store::Data& d) -> Status {
    d.Contact = c;
    d.Log(user, "Kontaktdaten gespeichert");
    return {};
  });
  if (!saved) return WriteError(w, 400, saved.error().text);
  WriteJSON(w, 200, c);
}

}  // namespace

std::string CutBytes(std::string_view s, size_t max) {
  s = go::TrimSpace(s);
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // never end inside a character: the stored text stays valid UTF-8
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

bool PlainAddress(std::string_view s) {
  // Splits at the last '@'. Any other '@' stays in the local part and fails dotAtom, since '@' is
  // not atext.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  return dotAtom(s.substr(0, at)) && dotAtom(s.substr(at + 1));
}

Status CleanContact(store::Contact& c) {
  c.Name = CutBytes(c.Name, 120);
  c.Company = CutBytes(c.Company, 120);
  c.Email = CutBytes(c.Email, 200);
  c.Phone = CutBytes(c.Phone, 30);
  c.Street = CutBytes(c.Street, 120);
  c.Zip = CutBytes(c.Zip, 12);
  c.City = CutBytes(c.City, 120);
  c.Country = CutBytes(c.Country, 120);
  // An empty e-mail is allowed; only a non-empty one must be a bare address.
  if (!c.Email.empty() && !PlainAddress(c.Email)) return panel::Fail("ungültige E-Mail-Adresse");
  for (char ch : c.Phone)
    if (!((ch >= '0' && ch <= '9') || std::string_view(" +()/.-").find(ch) != std::string_view::npos))
      return panel::Fail("ungültige Telefonnummer");
  return {};
}

std::vector<ChangeNote> ChangeNotes(const StaticFS& files, std::string_view kind) {
  std::vector<ChangeNote> out;
  const std::string prefix = std::string(kind) + "/stand-";
  for (const auto& [name, body] : files) {
    if (!name.starts_with(prefix) || !name.ends_with(".md")) continue;
    // "game/stand-17.md" with prefix "game/stand-" leaves "17.md"; removing the three bytes of
    // ".md" gives "17".
    std::string_view num = std::string_view(name).substr(prefix.size());
    num.remove_suffix(3);
    auto level = stats::parseUint(num);
    // Names that don't parse as unsigned ("x", "", "-1") are skipped. The INT32_MAX bound keeps
    // the cast to int below in range.
    if (!level || *level > INT32_MAX || num.find('/') != std::string_view::npos) continue;
    out.push_back(ChangeNote{static_cast<int>(*level), std::string(go::TrimSpace(body))});
  }
  // Highest level first. Stable, so entries with equal levels keep the map's name order.
  std::stable_sort(out.begin(), out.end(), [](const ChangeNote& a, const ChangeNote& b) { return a.Level > b.Level; });
  return out;
}

std::vector<std::string> PlannedWork(const StaticFS& files, std::string_view kind) {
  std::vector<std::string> out;
  auto it = files.find(std::string(kind) + "/geplant.md");
  if (it == files.end()) return out;
  for (const auto& line : go::Split(it->second, "\n")) {
    auto t = go::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

void AddAccountRoutes(Server& s, Router& r) {
  // The password route hashes twice and the contact save writes the store, so both run on the
  // pool; the reads run inline.
  r.Handle("POST /api/account/password", s.Auth([&s](Request& q, Response& w) { changePassword(s, q, w); }),
           Exec::Pool);
  r.Handle("GET /api/account/contact", s.Auth([&s](Request& q, Response& w) { getContact(s, q, w); }),
           Exec::Inline);
  r.Handle("POST /api/account/contact", s.Auth([&s](Request& q, Response& w) { saveContact(s, q, w); }),
           Exec::Pool);
  r.Handle("GET /api/changelog", s.Auth([](Request&, Response& w) {
             const auto& files = ChangelogFiles();
             WriteJSON(w, 200,
                       changelogReply{BuildLevel, Version, ChangeNotes(files, ProductKind()),
                                      PlannedWork(files, ProductKind())});
           }),
           Exec::Inline);
}

}  // namespace panel::web
