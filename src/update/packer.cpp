/*
 * Implements the maker's side with OpenSSL and libzip: Ed25519 key generation, deriving the public
 * key, and signing. The tool's build path is ReadFolder, then PackageEntries, then WriteZip.
 * PackageEntries rebuilds the manifest's file list from the payload, serializes it and signs
 * exactly those bytes, so the signed text and the stored manifest.json match byte for byte.
 * WriteZip writes beside the target first and renames last, so a finished package appears at the
 * target path whole.
 */
#include "update/packer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/random.h"

namespace panel::update::pack {

namespace {

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Any PEM private key is parsed, then refused unless it is Ed25519; unreadable PEM gets the same
// message. The memory BIO reads pem in place, so pem must outlive bio, as it does within this
// function.
Result<pkeyPtr> loadPrivate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  pkeyPtr k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) return Fail("kein privater Ed25519-Schlüssel");
  return k;
}

Result<std::string> publicOf(EVP_PKEY* k) {
  unsigned char raw[32];
  size_t n = sizeof raw;
  // An Ed25519 public key is 32 raw bytes, which standard base64 turns into the 44 characters the
  // build setting expects.
  if (EVP_PKEY_get_raw_public_key(k, raw, &n) != 1 || n != 32) return Fail("öffentlicher Schlüssel nicht lesbar");
  return Base64Std(std::string_view(reinterpret_cast<char*>(raw), n));
}

}  // namespace

Result<KeyPair> GenerateKey() {
  pkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!k) return Fail("Schlüssel konnte nicht erzeugt werden");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Null cipher and password arguments write the key unencrypted, so the tool can later read it
  // with no password prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("Schlüssel konnte nicht geschrieben werden");
  char* p = nullptr;
  long len = BIO_get_mem_data(bio.get(), &p);
  KeyPair kp;
  // The pointer refers into the BIO's buffer, which is freed with bio, so the bytes are copied out
  // here.
  kp.private_pem.assign(p, static_cast<size_t>(len));
  auto pub = publicOf(k.get());
  if (!pub) return std::unexpected(pub.error());
  kp.public_b64 = *pub;
  return kp;
}

Result<std::string> PublicOf(const std::string& private_pem) {
  auto k = loadPrivate(private_pem);
  if (!k) return std::unexpected(k.error());
  return publicOf(k->get());
}

Result<std::string> SignMessage(const std::string& private_pem, std::string_view message) {
  auto k = loadPrivate(private_pem);
  if (!k) return std::unexpected(k.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 in OpenSSL takes no digest (hence the null) and supports only the one-shot
  // EVP_DigestSign, not update calls. The signature is 64 bytes, 88 characters in base64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return Fail("Signieren fehlgeschlagen");
  return Base64Std(std::string_view(reinterpret_cast<char*>(sig), n));
}

Result<std::vector<Entry>> ReadFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<Entry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Failf("{}: {}", dir, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Failf("{}: {}", dir, ec.message());
    // symlink_status does not follow links, so a symbolic link is neither directory nor regular
    // file and is refused below rather than packed as its target.
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    // generic_string uses '/' separators, the form the manifest paths and SafeRelPath expect.
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (!fs::is_regular_file(st)) return Failf("{}: keine gewöhnliche Datei", rel);
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in) return Failf("{}: nicht lesbar", rel);
    out.push_back({rel, buf.str()});
  }
  // Sorting makes the manifest's file order, and so its signed bytes, independent of directory
  // listing order; an empty folder gives an empty list.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// m is a copy, so the caller's manifest is untouched. Any Files it carried are replaced by sums of
// the payload.
Result<std::vector<Entry>> PackageEntries(Manifest m, const std::vector<Entry>& payload,
                                          const std::string& private_pem) {
  m.Files.clear();
  for (const auto& e : payload) {
    // Refuses here any path that InspectWith would refuse, so the packer cannot produce a package
    // that fails inspection on its paths.
    if (!SafeRelPath(e.name)) return Failf("ungültiger Pfad: {}", e.name);
    m.Files.push_back({e.name, SHA256Hex(e.data)});
  }
  // The trailing line feed is part of the signed bytes; adding it after signing would break
  // verification.
  std::string manifest = json::MarshalIndent(m) + "\n";
  auto sig = SignMessage(private_pem, manifest);
  if (!sig) return std::unexpected(sig.error());
  // The trailing line feed after the signature is ignored by the verifier.
  std::vector<Entry> out{{"manifest.json", manifest}, {"manifest.sig", *sig + "\n"}};
  for (const auto& e : payload) out.push_back({"payload/" + e.name, e.data});
  return out;
}

Status WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  std::string tmp = path + ".tmp";
  // Clears a leftover from an earlier failed run, since ZIP_EXCL refuses an existing file.
  std::remove(tmp.c_str());
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Failf("{}: {}", tmp, msg);
  }
  for (const auto& e : entries) {
    // With freep 0, libzip neither copies nor frees the buffer; it reads the data later, so
    // entries must stay alive until zip_close, which holds for this call.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    if (!src || zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // On a failed zip_file_add the caller still owns the source and frees it here.
      if (src) zip_source_free(src);
      std::string msg = zip_strerror(z);
      zip_discard(z);
      return Failf("{}: {}", e.name, msg);
    }
  }
  if (zip_close(z) != 0) {
    // The message is taken before zip_discard frees the handle; after a failed zip_close the
    // archive is still open and must be discarded.
    std::string msg = zip_strerror(z);
    zip_discard(z);
    std::remove(tmp.c_str());
    return Failf("{}: {}", path, msg);
  }
  // Rename is the last step, so a reader at path sees the previous file or the complete new
  // archive.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Failf("{}: umbenennen fehlgeschlagen", path);
  return {};
}

}  // namespace panel::update::pack
