// Start-up of the real executable: certificate handling across restarts,
// the start-up line, files with their headers, 405, and the TLS floor.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api_harness.h"
#include "web/cert.h"
#include "net/http.h"
#include "support/testutil.h"
#include "update/install.h"

namespace panel::webtest {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

void expectSecurityHeaders(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin") << what;
  EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000") << what;
  EXPECT_NE(r.Header("Content-Security-Policy").find("default-src 'self'"), std::string::npos) << what;
}

// true when a TLS handshake limited to exactly version v succeeds
bool handshake(int port, int v) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, v);
  SSL_CTX_set_max_proto_version(ctx, v);
  SSL_CTX_set_security_level(ctx, 0);  // the client itself must not be the one refusing
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

TEST(ApiServe, CertificateIsMadeOnceReusedAndReplacedWhenBroken) {
  Panel p;
  p.WriteStore(Panel::WithAdmin("richtig-geheim-1"));
  p.Start();
  const std::string tls = p.Dir("etc") + "/tls";
  EXPECT_EQ(mode(tls), 0700u);
  EXPECT_EQ(mode(tls + "/cert.pem"), 0644u);
  EXPECT_EQ(mode(tls + "/key.pem"), 0600u);
  const std::string cert = slurp(tls + "/cert.pem"), key = slurp(tls + "/key.pem");
  EXPECT_NE(cert.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(key.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(p.Log().find("Velmora Zuva 0.10.2 (Stand 17) läuft auf https://127.0.0.1:" + std::to_string(p.port())),
            std::string::npos)
      << p.Log();

  p.Stop();
  p.Start();
  EXPECT_EQ(slurp(tls + "/cert.pem"), cert);
  EXPECT_EQ(slurp(tls + "/key.pem"), key);
  EXPECT_EQ(count(p.Log(), "Erzeuge selbstsigniertes Zertifikat in " + tls), 1u) << p.Log();

  // a pair that does not load is replaced as a whole
  p.Stop();
  std::ofstream(tls + "/key.pem") << "kaputt\n";
  p.Start();
  EXPECT_EQ(count(p.Log(), "Erzeuge selbstsigniertes Zertifikat in " + tls), 2u) << p.Log();
  EXPECT_NE(slurp(tls + "/cert.pem"), cert);
  EXPECT_EQ(mode(tls + "/key.pem"), 0600u);
}

TEST(ApiServe, FilesErrorsAndTheTlsFloor) {
  Panel p;
  p.WriteStore(Panel::WithAdmin("richtig-geheim-1"));
  p.Start();

  auto js = p.Get("/core.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Cache-Control"), "no-cache");
  EXPECT_NE(js.Header("Content-Type").find("javascript"), std::string::npos) << js.Header("Content-Type");
  expectSecurityHeaders(js, "/core.js");
  // the product's icon shadows the core's; its style sheet is served beside the core's
  auto icon = p.Get("/favicon.svg");
  EXPECT_NE(icon.Header("Content-Type").find("image/svg+xml"), std::string::npos);
  EXPECT_NE(icon.body.find("#1F883D"), std::string::npos) << icon.body;
  EXPECT_NE(p.Get("/theme.css").body.find("--vm-accent"), std::string::npos);

  Call post;
  post.method = "POST";
  post.path = "/api/health";
  auto r405 = p.Do(post);
  EXPECT_EQ(r405.status, 405);
  expectSecurityHeaders(r405, "405");

  EXPECT_FALSE(handshake(p.port(), TLS1_VERSION));
  EXPECT_FALSE(handshake(p.port(), TLS1_1_VERSION));
  EXPECT_TRUE(handshake(p.port(), TLS1_2_VERSION));
  EXPECT_TRUE(handshake(p.port(), TLS1_3_VERSION));
}

// The update installer's health check reaches the panel it restarted, over
// the panel's own certificate (its public key pinned), at whatever listen
// address names this machine; a listener with another certificate does not
// count, and the certificate is left unchecked nowhere else.
TEST(ApiServe, UpdateHealthCheckOnThisMachineOnly) {
  Panel p;
  p.WriteStore(Panel::WithAdmin("richtig-geheim-1"));
  p.ListenEverywhere();
  p.Start();
  const std::string port = std::to_string(p.port());
  {
    // Another certificate than the one that listener shows: as if a plugin
    // had taken the port while the panel restarted.
    panel::testing::TempDir other;
    ASSERT_TRUE(web::LoadOrCreateCert(other / "tls"));
    panel::testing::ScopedEnv etc("PANEL_ETC", other.path());
    panel::testing::ScopedEnv env("PANEL_LISTEN", "127.0.0.1:" + port);
    EXPECT_FALSE(update::HealthOnce(update::kHealthTimeout)) << "a listener with another key is not the panel";
  }
  panel::testing::ScopedEnv etc("PANEL_ETC", p.Dir("etc"));
  for (const std::string& listen : {":" + port, "0.0.0.0:" + port, "127.0.0.1:" + port, "localhost:" + port}) {
    panel::testing::ScopedEnv env("PANEL_LISTEN", listen);
    EXPECT_TRUE(update::HealthOnce(update::kHealthTimeout)) << listen;
  }
  panel::testing::ScopedEnv elsewhere("PANEL_LISTEN", "192.0.2.1:" + port);
  EXPECT_FALSE(update::HealthOnce(update::kHealthTimeout));
  auto checked = net::Get("https://127.0.0.1:" + port + "/api/health");
  ASSERT_FALSE(checked) << "every other request checks the certificate";
  EXPECT_EQ(checked.error().kind, ErrorKind::Unavailable);
}

}  // namespace
}  // namespace panel::webtest
