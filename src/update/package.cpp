/*
 * Proves an update package before anything in it is trusted. InspectWith opens the ZIP, reads
 * manifest.json and manifest.sig within their size limits and checks the signature over the raw
 * manifest bytes. Only then does it parse the JSON, check the product name and stream each listed
 * payload entry through SHA256Sum to compare sums. CheckLevel and Check decide separately whether
 * a proven manifest fits the installed level.
 */
#include "update/package.h"

#include <openssl/evp.h>

#include <memory>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/random.h"
#include "update/sign.h"
#include "update/zipfile.h"

namespace panel::update {

SHA256Sum::SHA256Sum() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  // A context that cannot be made or set up for SHA-256 makes construction throw
  // std::runtime_error, so Add and Hex can assume a live context.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
}
void SHA256Sum::Add(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
// EVP_DigestFinal_ex ends the digest, so Hex is called once per object; the 32-byte SHA-256 comes
// back as 64 lower-case hex digits.
std::string SHA256Sum::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &n);
  return HexLower(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string SHA256Hex(std::string_view bytes) {
  SHA256Sum h;
  h.Add(bytes);
  return h.Hex();
}

bool SafeRelPath(std::string_view p) {
  // Comparing with go::CleanPath rejects any path cleaning would change, such as "a/./b", "a//b",
  // "a/" and "a/.." (which cleans to ".").
  if (p.empty() || p.front() == '/' || go::CleanPath(p) != p || p == "." || p == "..") return false;
  if (p.starts_with("../")) return false;  // a clean path has ".." only in front
  // Bytes from 0x80 up pass, so UTF-8 names are allowed; only ASCII control characters and DEL are
  // refused.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// std::stoll throws if BuildLevel does not start with a number.
int64_t InstalledLevel() { return std::stoll(BuildLevel); }

Result<Manifest> Inspect(const std::string& path) { return InspectWith(path, BuildUpdateKey()); }

Result<Manifest> InspectWith(const std::string& path, std::string_view key_text) {
  auto zip = ZipFile::Open(path);
  if (!zip) return std::unexpected(zip.error());
  auto raw = zip->Read("manifest.json", kMaxManifest);
  if (!raw) return Fail("manifest.json fehlt");
  auto sig = zip->Read("manifest.sig", kMaxSignature);
  if (!sig) return Fail("manifest.sig fehlt – Paket ist nicht signiert");
  auto key = ParsePublic(key_text);
  if (!key) return Fail("in diesem Build ist kein Update-Schlüssel hinterlegt");
  // The signature is checked over the unparsed bytes, so no unsigned text ever reaches the JSON
  // parser.
  if (!Verify(*key, *raw, *sig))
    return Fail("Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert");

  Manifest m;
  if (auto st = json::Unmarshal(*raw, m); !st) return std::unexpected(st.error());
  if (m.Name != Slug) return Failf("Paket ist für {}, nicht für {}", go::Quote(m.Name), go::Quote(Slug));
  for (const auto& f : m.Files) {
    // The installer refuses such a path too; refusing it here keeps a package
    // that could never be installed from being accepted by an upload.
    if (!SafeRelPath(f.Path)) return Fail("ungültiger Pfad im Paket");
    SHA256Sum h;
    auto st = zip->Stream("payload/" + f.Path, kMaxEntry, [&](std::string_view piece) -> Status {
      h.Add(piece);
      return {};
    });
    // A missing entry and a failed read give the same message.
    if (!st) return Failf("Datei {} fehlt im Paket", f.Path);
    // Plain string comparison: a sum written in upper case does not match.
    if (h.Hex() != f.SHA256) return Failf("Prüfsumme von {} stimmt nicht", f.Path);
  }
  return m;
}

// A full package only needs a higher level. An "update" (exact spelling) also needs RequiresLevel
// to equal the installed level. Example: installed 17, update with level 19 requiring 18 passes
// the first test, fails the second and asks for update-18.
Status CheckLevel(const Manifest& m, int64_t installed) {
  if (m.Level <= installed) return Failf("Stand {} (Version {}) ist bereits installiert", m.Level, m.Version);
  if (m.Type == "update" && m.RequiresLevel != installed)
    return Failf("dieses Update braucht Stand {}, installiert ist Stand {} – bitte update-{} zuerst einspielen",
                 m.RequiresLevel, installed, installed + 1);
  return {};
}

Status Check(const Manifest& m) { return CheckLevel(m, InstalledLevel()); }

}  // namespace panel::update
