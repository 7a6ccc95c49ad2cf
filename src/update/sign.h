#pragma once
// Ed25519 signature checks of update packages. The executable holds only the
// maker's public key; the private half never enters it.
#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel::update {

using PublicKey = std::array<unsigned char, 32>;

// Trims white space and decodes standard base64; anything that is not exactly
// 32 bytes is "ungültiger öffentlicher Schlüssel".
Result<PublicKey> ParsePublic(std::string_view text);

// Plain Ed25519 (no pre-hash, no context) of sig_text (base64, white space
// around it ignored) over message. Every failure, a bad encoding or a wrong
// length included, is false.
bool Verify(const PublicKey& key, std::string_view message, std::string_view sig_text);

}  // namespace panel::update
