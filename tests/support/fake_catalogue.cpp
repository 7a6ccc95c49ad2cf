// fake_catalogue: a stand-in for the two server software catalogues (the
// Paper download service and Mojang's version manifest) for tests and for
// the real-systemd box, which has no network. Plain HTTP/1.1 on loopback,
// one request per connection, no TLS.
//
// Usage:
//   fake_catalogue [--addr 127.0.0.1] [--port 0] [--port-file FILE]
//                  [--dir DIR] [--jar FILE] [--log FILE]
//                  [--fail PATH=STATUS]... [--paper-shape object|list]
//
// On start it prints the port it listens on as one line on standard output
// (and writes it to --port-file if given), then serves until killed.
// Point the agent at it with PANEL_PAPER_URL=http://127.0.0.1:<port> and/or
// PANEL_MOJANG_URL=http://127.0.0.1:<port>.
//
// Built-in answers (used when --dir has no file for the path):
//   GET /v3/projects/paper                  versions {"1.21":["1.21.10","1.21.8","1.21.4"],"1.20":["1.20.6"]}
//                                           (--paper-shape list: "versions" is a plain list instead)
//   GET /v3/projects/paper/versions/V/builds  for a listed V: an ALPHA build, then a STABLE build whose
//                                           "server:default" download is /files/server.jar with its sha256;
//                                           any other V: 404
//   GET /mc/game/version_manifest_v2.json   latest.release 1.21.10; entries 25w14a (snapshot), 1.21.10,
//                                           1.21.8, 1.20.6 (release), each with url /v1/packages/V.json
//   GET /v1/packages/V.json                 downloads.server {sha1, url /files/server.jar}
//   GET /files/server.jar                   the --jar file (default: a few fixed bytes)
//   GET /gen/N                              N bytes of the pattern "abc…z" repeated
// --dir DIR: a request path P is answered from the file DIR/P, or DIR/P.json
// if that exists. In ".json" files, {{BASE}} becomes http://<addr>:<port>,
// {{SHA256:name}} and {{SHA1:name}} the digest of DIR/files/<name> (or of
// the --jar file when name is server.jar and DIR/files has none).
// --fail PATH=STATUS answers that exact path with the status and a short
// text body. --log FILE appends "<path> <User-Agent>" per request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace {

struct Options {
  std::string addr = "127.0.0.1";
  int port = 0;
  std::string port_file, dir, jar, log;
  std::map<std::string, int> fail;
  bool paper_list = false;
};

Options opt;
std::string base;  // http://addr:port
std::string jar_bytes = "fake server jar\n";
std::mutex log_mu;

std::string hexDigest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

bool readFile(const std::string& path, std::string* out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// Fills {{BASE}}, {{SHA256:name}} and {{SHA1:name}}.
std::string substitute(std::string s) {
  replaceAll(s, "{{BASE}}", base);
  for (const char* kind : {"SHA256", "SHA1"}) {
    std::string open = std::string("{{") + kind + ":";
    for (size_t p; (p = s.find(open)) != std::string::npos;) {
      size_t end = s.find("}}", p);
      if (end == std::string::npos) break;
      std::string name = s.substr(p + open.size(), end - p - open.size());
      std::string data;
      if (!readFile(opt.dir + "/files/" + name, &data)) data = name == "server.jar" ? jar_bytes : "";
      std::string sum = hexDigest(std::string(kind) == "SHA1" ? EVP_sha1() : EVP_sha256(), data);
      s.replace(p, end + 2 - p, sum);
    }
  }
  return s;
}

const std::vector<std::pair<std::string, std::vector<std::string>>> kPaperFamilies = {
    {"1.21", {"1.21.10", "1.21.8", "1.21.4"}}, {"1.20", {"1.20.6"}}};

std::string q(const std::string& s) { return "\"" + s + "\""; }

std::string paperProject() {
  std::string fams;
  std::string flat;
  auto append = [](std::string& to, const std::string& item) {
    if (!to.empty()) to += ',';
    to += item;
  };
  for (const auto& [fam, list] : kPaperFamilies) {
    std::string items;
    for (const auto& v : list) {
      append(items, q(v));
      append(flat, q(v));
    }
    append(fams, q(fam) + ":[" + items + "]");
  }
  std::string versions = opt.paper_list ? "[" + flat + "]" : "{" + fams + "}";
  return R"({"project":{"id":"paper","name":"Paper"},"versions":)" + versions + "}";
}

bool paperKnown(const std::string& v) {
  for (const auto& [fam, list] : kPaperFamilies)
    for (const auto& x : list)
      if (x == v) return true;
  return false;
}

std::string paperBuilds(const std::string& v) {
  std::string url = base + "/files/server.jar";
  std::string sha = hexDigest(EVP_sha256(), jar_bytes);
  return "[{\"id\":2,\"channel\":\"ALPHA\",\"downloads\":{\"server:default\":{\"name\":\"paper-" + v +
         "-2.jar\",\"url\":" + q(base + "/files/alpha.jar") + ",\"checksums\":{\"sha256\":\"00\"}}}}," +
         "{\"id\":1,\"channel\":\"STABLE\",\"downloads\":{\"server:default\":{\"name\":\"paper-" + v +
         "-1.jar\",\"url\":" + q(url) + ",\"checksums\":{\"sha256\":" + q(sha) + "},\"size\":" +
         std::to_string(jar_bytes.size()) + "}}}]";
}

std::string mojangManifest() {
  std::string out = R"({"latest":{"release":"1.21.10","snapshot":"25w14a"},"versions":[)";
  const std::pair<const char*, const char*> entries[] = {
      {"25w14a", "snapshot"}, {"1.21.10", "release"}, {"1.21.8", "release"}, {"1.20.6", "release"}};
  bool first = true;
  for (const auto& [id, type] : entries) {
    out += std::string(first ? "" : ",") + "{\"id\":" + q(id) + ",\"type\":" + q(type) +
           ",\"url\":" + q(base + "/v1/packages/" + id + ".json") + "}";
    first = false;
  }
  return out + "]}";
}

std::string mojangVersion() {
  return "{\"downloads\":{\"server\":{\"sha1\":" + q(hexDigest(EVP_sha1(), jar_bytes)) +
         ",\"size\":" + std::to_string(jar_bytes.size()) + ",\"url\":" + q(base + "/files/server.jar") + "}}}";
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void respondHead(int fd, int status, const std::string& type, uint64_t len) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
  sendAll(fd, h.data(), h.size());
}

void respond(int fd, int status, const std::string& type, const std::string& body, bool head) {
  respondHead(fd, status, type, body.size());
  if (!head) sendAll(fd, body.data(), body.size());
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

void serve(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    req.append(buf, static_cast<size_t>(r));
  }
  std::istringstream in(req);
  std::string method, target, version;
  in >> method >> target >> version;
  std::string ua;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 11 && strncasecmp(line.c_str(), "user-agent:", 11) == 0) {
      ua = line.substr(11);
      while (!ua.empty() && ua[0] == ' ') ua.erase(0, 1);
    }
  }
  std::string path = target.substr(0, target.find('?'));
  if (!opt.log.empty()) {
    std::lock_guard<std::mutex> g(log_mu);
    std::ofstream(opt.log, std::ios::app) << path << " " << ua << "\n";
  }
  bool head = method == "HEAD";
  const std::string kJSON = "application/json";

  if (auto it = opt.fail.find(path); it != opt.fail.end()) {
    respond(fd, it->second, "text/plain", "forced failure\n", head);
    return;
  }
  if (path.find("..") != std::string::npos) {
    respond(fd, 404, "text/plain", "not found\n", head);
    return;
  }
  if (!opt.dir.empty()) {
    std::string data;
    if (readFile(opt.dir + path, &data)) {
      bool json = endsWith(path, ".json");
      respond(fd, 200, json ? kJSON : "application/octet-stream", json ? substitute(data) : data, head);
      return;
    }
    if (readFile(opt.dir + path + ".json", &data)) {
      respond(fd, 200, kJSON, substitute(data), head);
      return;
    }
  }
  const std::string builds_prefix = "/v3/projects/paper/versions/";
  if (path == "/v3/projects/paper") {
    respond(fd, 200, kJSON, paperProject(), head);
  } else if (startsWith(path, builds_prefix) && endsWith(path, "/builds")) {
    std::string v = path.substr(builds_prefix.size(), path.size() - builds_prefix.size() - 7);
    if (paperKnown(v)) respond(fd, 200, kJSON, paperBuilds(v), head);
    else respond(fd, 404, kJSON, R"({"error":"version not found"})", head);
  } else if (path == "/mc/game/version_manifest_v2.json") {
    respond(fd, 200, kJSON, mojangManifest(), head);
  } else if (startsWith(path, "/v1/packages/") && endsWith(path, ".json")) {
    respond(fd, 200, kJSON, mojangVersion(), head);
  } else if (path == "/files/server.jar") {
    respond(fd, 200, "application/java-archive", jar_bytes, head);
  } else if (startsWith(path, "/gen/")) {
    uint64_t n = std::strtoull(path.c_str() + 5, nullptr, 10);
    respondHead(fd, 200, "application/octet-stream", n);
    if (!head) {
      std::string chunk;
      for (size_t i = 0; i < 26 * 2521; ++i) chunk += static_cast<char>('a' + i % 26);
      for (uint64_t sent = 0; sent < n;) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - sent));
        if (!sendAll(fd, chunk.data(), len)) break;
        sent += len;
      }
    }
  } else {
    respond(fd, 404, "text/plain", "not found\n", head);
  }
}

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr, "fake_catalogue: %s\n", msg);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--addr") opt.addr = next();
    else if (a == "--port") opt.port = std::atoi(next().c_str());
    else if (a == "--port-file") opt.port_file = next();
    else if (a == "--dir") opt.dir = next();
    else if (a == "--jar") opt.jar = next();
    else if (a == "--log") opt.log = next();
    else if (a == "--paper-shape") opt.paper_list = next() == "list";
    else if (a == "--fail") {
      std::string v = next();
      size_t eq = v.rfind('=');
      if (eq == std::string::npos) usage("--fail wants PATH=STATUS");
      opt.fail[v.substr(0, eq)] = std::atoi(v.c_str() + eq + 1);
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  if (!opt.jar.empty() && !readFile(opt.jar, &jar_bytes)) usage(("cannot read " + opt.jar).c_str());

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(opt.port));
  if (inet_pton(AF_INET, opt.addr.c_str(), &sa.sin_addr) != 1) usage("bad --addr");
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 64) != 0) {
    std::perror("fake_catalogue: listen");
    return 1;
  }
  socklen_t sl = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl);
  int port = ntohs(sa.sin_port);
  base = "http://" + opt.addr + ":" + std::to_string(port);
  if (!opt.port_file.empty()) {
    std::string tmp = opt.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), opt.port_file.c_str());
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  for (;;) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("fake_catalogue: accept");
      return 1;
    }
    std::thread([fd] {
      serve(fd);
      shutdown(fd, SHUT_WR);
      close(fd);
    }).detach();
  }
}
