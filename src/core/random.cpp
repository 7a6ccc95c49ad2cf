/*
 * Wraps OpenSSL for random bytes, base64 in the standard alphabet and lowercase hex.
 */
#include "core/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace panel {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips the call and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("Zufallsquelle nicht verfügbar");
  return out;
}

std::string Base64Std(std::string_view data, bool pad) {
  // Allows 4 characters per started 3-byte group, plus the NUL that EVP_EncodeBlock writes: 5
  // bytes need 4*2+1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::string> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data");
  // Rejects any length that is not a multiple of 4, and any character outside the alphabet and
  // '=', before decoding.
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return Fail("illegal base64 data");
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail("illegal base64 data");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' takes one off: "QQ==" gives
  // 3, cut to 1.
  if (text.size() >= 1 && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string HexLower(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first: 0xA5 becomes "a5".
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

}  // namespace panel
