#pragma once
// Bytes from the system's cryptographic random source.
#include <string>

#include "core/error.h"

namespace panel {

Result<std::string> RandomBytes(size_t n);
std::string Base64Std(std::string_view data, bool pad = true);   // standard alphabet
Result<std::string> Base64StdDecode(std::string_view text);      // padded standard alphabet
std::string HexLower(std::string_view data);

}  // namespace panel
