#pragma once
// The account page (password, contact data) and the change notes, which are
// embedded per product kind: "<kind>/stand-<level>.md" and "<kind>/geplant.md".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/store.h"
#include "web/http.h"
#include "web/product.h"

namespace panel::web {

class Server;

inline constexpr size_t kMinPassword = 10;  // bytes of the new password

struct ChangeNote {
  int Level = 0;
  std::string Text;
  template <class V>
  void json(V& v) {
    v("level", Level);
    v("text", Text);
  }
};

// The embedded change-note files of every product kind.
const StaticFS& ChangelogFiles();

// The kind's level files, highest level first; names whose level is not a
// number are skipped.
std::vector<ChangeNote> ChangeNotes(const StaticFS& files, std::string_view kind);
// The non-empty lines of the kind's planned-work file, trimmed, in order.
std::vector<std::string> PlannedWork(const StaticFS& files, std::string_view kind);

// Trims every field and cuts it to its limit (on a character boundary); then
// the e-mail must be empty or a bare address and the phone number of digits,
// blanks and + ( ) / . - only.
Status CleanContact(store::Contact& c);
std::string CutBytes(std::string_view s, size_t max);
// A bare address: local part and domain as dot-separated atoms, nothing else
// (no display name, angle brackets, comments or quotes).
bool PlainAddress(std::string_view s);

// POST /api/account/password, GET and POST /api/account/contact, GET /api/changelog.
void AddAccountRoutes(Server& s, Router& r);

}  // namespace panel::web
