#pragma once
// The maker's side of update packages: key pairs, signatures and the package
// archive. Built into the signing tool and the tests only, never into the
// panel's executable, which holds no private key.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update/package.h"

namespace panel::update::pack {

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM
  std::string public_b64;   // 44 characters, the build setting's form
};
Result<KeyPair> GenerateKey();
Result<std::string> PublicOf(const std::string& private_pem);
// Ed25519 signature of message in standard base64.
Result<std::string> SignMessage(const std::string& private_pem, std::string_view message);

struct Entry {
  std::string name;
  std::string data;
};

// Every regular file below dir as ("<relative path>", bytes), sorted by path.
// Links and other special files are refused, so what is packed is what the
// maker sees.
Result<std::vector<Entry>> ReadFolder(const std::string& dir);

// The archive's entries for manifest m (its Files are filled from payload):
// "manifest.json", "manifest.sig", then "payload/<path>" for each file.
Result<std::vector<Entry>> PackageEntries(Manifest m, const std::vector<Entry>& payload,
                                          const std::string& private_pem);

// Writes the entries as a ZIP archive to path (beside it first, then renamed).
Status WriteZip(const std::string& path, const std::vector<Entry>& entries);

}  // namespace panel::update::pack
