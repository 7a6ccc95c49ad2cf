/*
 * Decodes base64 Ed25519 public keys and checks signatures through OpenSSL's raw-key EVP
 * interface. For each call, Verify loads the 32-byte array from ParsePublic into a one-off
 * EVP_PKEY.
 */
#include "update/sign.h"

#include <openssl/evp.h>

#include <memory>

#include "core/goutil.h"
#include "core/random.h"

namespace panel::update {

Result<PublicKey> ParsePublic(std::string_view text) {
  auto raw = Base64StdDecode(go::TrimSpace(text));
  // An Ed25519 public key is 32 bytes.
  if (!raw || raw->size() != 32) return Fail("ungültiger öffentlicher Schlüssel");
  PublicKey k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

bool Verify(const PublicKey& key, std::string_view message, std::string_view sig_text) {
  auto sig = Base64StdDecode(go::TrimSpace(sig_text));
  // An Ed25519 signature is 64 bytes, and the length is checked before OpenSSL is called.
  if (!sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest is null because Ed25519 is verified in one shot, which needs EVP_DigestVerify
  // rather than update and final calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace panel::update
