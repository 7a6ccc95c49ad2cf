#pragma once
// The panel's TLS certificate in "cert.pem" and "key.pem" of a folder.
#include <string>

#include "core/error.h"

namespace panel::web {

// Uses the pair in tls_dir as it is when it loads and matches (any key type).
// Otherwise logs "Erzeuge selbstsigniertes Zertifikat in <dir>" and replaces
// both files with a new self-signed ECDSA P-256 pair (folder 0700, cert.pem
// 0644, key.pem 0600), then checks that the new pair loads.
Status LoadOrCreateCert(const std::string& tls_dir);

}  // namespace panel::web
