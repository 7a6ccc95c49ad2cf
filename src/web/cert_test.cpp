#include "web/cert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/identity.h"

namespace panel::web {
namespace {

namespace fs = std::filesystem;

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cert_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/etc/tls";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // An administrator's own RSA pair, made with the openssl tool.
  void MakeRsaPair(const std::string& dir) const {
    fs::create_directories(dir);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=admin.example -days 2 -keyout " +
                      dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string root_, dir_;
};

X509* parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

TEST_F(CertTest, CreatesASelfSignedPairOnceAndReusesIt) {
  ASSERT_TRUE(LoadOrCreateCert(dir_));
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_ + "/cert.pem"), 0644u);
  EXPECT_EQ(Mode(dir_ + "/key.pem"), 0600u);
  std::string cert_pem = Read("cert.pem"), key_pem = Read("key.pem");
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key_pem.substr(0, 40);
  EXPECT_TRUE(cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));

  X509* cert = parseCert(cert_pem);
  ASSERT_NE(cert, nullptr);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert), NID_commonName), host);
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert), NID_organizationName), DisplayName);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  // Key: ECDSA P-256; signed with itself.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  ASSERT_NE(pub, nullptr);
  char group[64] = {};
  size_t glen = 0;
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  EVP_PKEY_get_group_name(pub, group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);

  // Serial in [0, 2^62).
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(serial);

  // Validity: an hour back, ten calendar years ahead.
  time_t now = time(nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert)), 1);
  long before = days * 86400L + secs;
  EXPECT_GE(before, -3600 - 60);
  EXPECT_LE(before, -3600 + 60);
  tm ten{};
  gmtime_r(&now, &ten);
  ten.tm_year += 10;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)), 1);
  long after = days * 86400L + secs;
  EXPECT_NEAR(static_cast<double>(after), static_cast<double>(timegm(&ten) - now), 60.0);

  // Usage: digital signature, server authentication, not a CA.
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 0);

  // Names: host name and localhost, then 127.0.0.1 and no loopback address besides.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    (type == GEN_DNS ? dns : ips).push_back(bytes);
  }
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(dns, (std::vector<std::string>{host, "localhost"}));
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(ips[0], std::string("\x7f\0\0\1", 4));
  for (size_t i = 1; i < ips.size(); ++i) {
    EXPECT_NE(ips[i][0], '\x7f') << "loopback address listed";
    EXPECT_NE(ips[i], std::string(15, '\0') + "\1") << "::1 listed";
  }
  X509_free(cert);

  // Second start: the pair is used as it is.
  ASSERT_TRUE(LoadOrCreateCert(dir_));
  EXPECT_EQ(Read("cert.pem"), cert_pem);
  EXPECT_EQ(Read("key.pem"), key_pem);
}

TEST_F(CertTest, UsesAnAdministratorsRsaPairUnchanged) {
  MakeRsaPair(dir_);
  std::string cert_pem = Read("cert.pem"), key_pem = Read("key.pem");
  ASSERT_TRUE(LoadOrCreateCert(dir_));
  EXPECT_EQ(Read("cert.pem"), cert_pem);
  EXPECT_EQ(Read("key.pem"), key_pem);
}

TEST_F(CertTest, ReplacesABrokenOrMismatchedPair) {
  MakeRsaPair(dir_);
  MakeRsaPair(root_ + "/other");
  fs::copy_file(root_ + "/other/key.pem", dir_ + "/key.pem", fs::copy_options::overwrite_existing);
  fs::permissions(dir_ + "/key.pem", fs::perms(0644));
  std::string foreign_cert = Read("cert.pem");

  ASSERT_TRUE(LoadOrCreateCert(dir_));
  EXPECT_NE(Read("cert.pem"), foreign_cert);
  EXPECT_TRUE(Read("key.pem").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(Mode(dir_ + "/key.pem"), 0600u);  // a replaced key is private again

  std::ofstream(dir_ + "/cert.pem") << "-----BEGIN CERTIFICATE-----\nbroken\n";
  ASSERT_TRUE(LoadOrCreateCert(dir_));
  X509* cert = parseCert(Read("cert.pem"));
  EXPECT_NE(cert, nullptr);
  X509_free(cert);
}

// Links left at the temporary names are replaced, never written through.
TEST_F(CertTest, TemporaryFilesNeverFollowLinks) {
  fs::create_directories(dir_);
  std::ofstream(root_ + "/victim") << "unverändert";
  const std::string tmp = std::string(".tmp-") + panel::Slug;  // the temporary names
  fs::create_symlink(root_ + "/victim", dir_ + "/key.pem" + tmp);
  fs::create_symlink(root_ + "/victim", dir_ + "/cert.pem" + tmp);
  ASSERT_TRUE(LoadOrCreateCert(dir_));
  std::ifstream in(root_ + "/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "unverändert");
  EXPECT_TRUE(Read("key.pem").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(Mode(dir_ + "/key.pem"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ + "/key.pem" + tmp));
}

TEST_F(CertTest, FailsWhenTheFolderCannotBeMade) {
  fs::create_directories(root_ + "/etc");
  std::ofstream(root_ + "/etc/tls") << "a file, not a folder";
  auto s = LoadOrCreateCert(dir_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find(dir_), std::string::npos) << s.error().text;
}

}  // namespace
}  // namespace panel::web
