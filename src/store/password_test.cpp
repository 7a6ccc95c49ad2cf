/*
 * Tests SetPassword and CheckPassword on Data with a fixed clock. It then uses hand-built user
 * records to show that the stored salt and iteration count are used, and that malformed records
 * fail like a wrong password.
 */
#include <gtest/gtest.h>

#include "core/random.h"
#include "store/store.h"

namespace panel::store {
namespace {

// A fixed clock makes Created predictable.
Data dataAt(Time t) {
  Data d;
  d.clock = [t] { return t; };
  return d;
}

TEST(Password, SetCreatesThenReplacesKeepingRoleAndCreated) {
  Time t0 = Time::UnixUTC(1700000000);
  Data d = dataAt(t0);
  ASSERT_TRUE(d.SetPassword("Anna", "admin", "geheimes-passwort"));
  ASSERT_EQ(d.Users.size(), 1u);
  User first = d.Users[0];
  EXPECT_EQ(first.Name, "Anna");
  EXPECT_EQ(first.Role, "admin");
  EXPECT_EQ(first.Iter, 210000);
  // 16 salt bytes encode to 24 base64 characters, and the 32-byte key to 44.
  EXPECT_EQ(first.Salt.size(), 24u);
  EXPECT_EQ(first.Hash.size(), 44u);
  EXPECT_EQ(first.Created, t0);

  // Role and clock are changed by hand so the second SetPassword can be seen to keep role and
  // Created while drawing a new salt.
  d.Users[0].Role = "viewer";
  d.clock = [] { return Time::UnixUTC(1800000000); };
  ASSERT_TRUE(d.SetPassword("Anna", "admin", "anderes-passwort"));
  ASSERT_EQ(d.Users.size(), 1u);
  EXPECT_EQ(d.Users[0].Role, "viewer");
  EXPECT_EQ(d.Users[0].Created, t0);
  EXPECT_NE(d.Users[0].Hash, first.Hash);
  EXPECT_NE(d.Users[0].Salt, first.Salt);
  EXPECT_TRUE(d.CheckPassword("Anna", "anderes-passwort"));
  EXPECT_FALSE(d.CheckPassword("Anna", "geheimes-passwort"));
}

TEST(Password, CheckMatchesOnlyTheExactNameAndPassword) {
  Data d = dataAt(Time::UnixUTC(1700000000));
  ASSERT_TRUE(d.SetPassword("Anna", "admin", "Pässwort ünicode"));
  ASSERT_TRUE(d.SetPassword("bert", "admin", "zweites-passwort"));
  // Names are matched exactly, so case and trailing blanks matter, and one user's password does
  // not open another account.
  struct Case {
    const char *name, *password;
    bool ok;
  } cases[] = {
      {"Anna", "Pässwort ünicode", true},
      {"bert", "zweites-passwort", true},
      {"Anna", "Pässwort ünicodE", false},
      {"Anna", "Pässwort ünicode ", false},
      {"anna", "Pässwort ünicode", false},
      {"Anna", "zweites-passwort", false},
      {"carl", "Pässwort ünicode", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto u = d.CheckPassword(c.name, c.password);
    EXPECT_EQ(u.has_value(), c.ok) << c.name << " / " << c.password;
    if (u) {
      EXPECT_EQ(u->Name, c.name);
    }
  }
}

// The stored iteration count is the one used, and broken records read as a
// wrong password.
TEST(Password, CheckUsesStoredRecordAsItIs) {
  // PBKDF2-HMAC-SHA256("passwd", "salt", 1), first 32 bytes of the published vector.
  const std::string kat = "Vaw" "EblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=";
  // This record is stored with 1000 rounds; the same record read as 210000 rounds must fail.
  auto h1000 = HashPassword("mit tausend Runden", "0123456789abcdef", 1000);
  ASSERT_TRUE(h1000);
  // The salt with '*' is not base64, 0 rounds is rejected, and a hash cut to 43 characters or left
  // empty fails the length check.
  struct Case {
    const char* what;
    User u;
    const char* password;
    bool ok;
  } cases[] = {
      {"known vector", {"k", "admin", kat, "c2FsdA==", 1}, "passwd", true},
      {"known vector, wrong", {"k", "admin", kat, "c2FsdA==", 1}, "passwe", false},
      {"iter 1000", {"k", "admin", Base64Std(*h1000), Base64Std("0123456789abcdef"), 1000}, "mit tausend Runden", true},
      {"iter 1000 read as 210000", {"k", "admin", Base64Std(*h1000), Base64Std("0123456789abcdef"), 210000},
       "mit tausend Runden", false},
      {"salt not base64", {"k", "admin", kat, "c2Fs*A==", 1}, "passwd", false},
      {"iter 0", {"k", "admin", kat, "c2FsdA==", 0}, "passwd", false},
      {"hash cut short", {"k", "admin", kat.substr(0, 43), "c2FsdA==", 1}, "passwd", false},
      {"hash empty", {"k", "admin", "", "c2FsdA==", 1}, "passwd", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own Data holding only that record.
    Data d;
    d.Users = {c.u};
    EXPECT_EQ(d.CheckPassword("k", c.password).has_value(), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace panel::store
