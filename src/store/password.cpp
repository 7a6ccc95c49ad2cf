/*
 * Stores and checks passwords as PBKDF2-HMAC-SHA256 keys through OpenSSL. SetPassword draws a
 * fresh salt, derives a 32-byte key with kPasswordIter rounds, and keeps key, salt and round count
 * in base64 on the user record. CheckPassword finds the user by exact name. PasswordMatches then
 * re-derives the key with the record's own salt and count and compares the two in constant time.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "core/random.h"
#include "store/store.h"

namespace panel::store {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// Salt of the throw-away hash computed for unknown names, so that such a
// login costs as much as one with a wrong password.
constexpr char kDummySalt[kSaltBytes + 1] = "panel-dummysalt!";

}  // namespace

Result<std::string> HashPassword(std::string_view password, std::string_view salt, int64_t iter) {
  // The count is passed to OpenSSL as an int, hence the upper bound; zero or a negative count is
  // refused.
  if (iter <= 0 || iter > INT_MAX) return Fail("ungültige Anzahl von Iterationen");
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iter), EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return Fail("Passwort-Hash kann nicht berechnet werden");
  return key;
}

Status Data::SetPassword(const std::string& name, const std::string& role, const std::string& password) {
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) return std::unexpected(salt.error());
  auto key = HashPassword(password, *salt, kPasswordIter);
  if (!key) return std::unexpected(key.error());
  std::string hash = Base64Std(*key), salt64 = Base64Std(*salt);
  // An existing user keeps role and Created; only hash, salt and count change.
  for (auto& u : Users) {
    if (u.Name != name) continue;
    u.Hash = std::move(hash);
    u.Salt = std::move(salt64);
    u.Iter = kPasswordIter;
    return {};
  }
  Users.push_back(User{name, role, std::move(hash), std::move(salt64), kPasswordIter, clock()});
  return {};
}

bool PasswordMatches(const User* u, std::string_view password, const PasswordHasher& hash) {
  if (!u) {
    (void)hash(password, std::string_view(kDummySalt, kSaltBytes), kPasswordIter);
    return false;
  }
  auto salt = Base64StdDecode(u->Salt);
  if (!salt) return false;
  auto key = hash(password, *salt, u->Iter);
  if (!key) return false;
  std::string got = Base64Std(*key);
  // Lengths are compared first because CRYPTO_memcmp reads got.size() bytes of both strings. The
  // byte comparison takes the same time wherever the strings differ.
  return got.size() == u->Hash.size() && CRYPTO_memcmp(got.data(), u->Hash.data(), got.size()) == 0;
}

std::optional<User> Data::CheckPassword(const std::string& name, const std::string& password) const {
  const User* found = nullptr;
  // The first user with that name is used; found stays null for an unknown name.
  for (const auto& u : Users)
    if (u.Name == name) {
      found = &u;
      break;
    }
  if (!PasswordMatches(found, password)) return std::nullopt;
  return *found;
}

}  // namespace panel::store
