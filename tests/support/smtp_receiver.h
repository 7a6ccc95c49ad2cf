#pragma once
// A real SMTP server on loopback for the tests: smtp_receiver.py (Python's
// standard library only) in a process of its own, killed with the object.
// Every message it takes appears as a JSON file in its folder, every command
// it reads as a line of its log.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/testutil.h"

extern char** environ;

namespace panel::testing {

struct SmtpReceiverOptions {
  std::string cert, key;  // STARTTLS (or TLS with tls) with this certificate
  bool tls = false;
  std::string user, password;  // a login demanded
  // With a certificate and without tls: "offer" STARTTLS, "hide" it (and
  // offer AUTH in clear text), or advertise it and "deny" it.
  std::string starttls = "offer";
  std::string auth = "LOGIN PLAIN";  // the mechanisms offered
};

class SmtpReceiver {
 public:
  using Options = SmtpReceiverOptions;
  // True when python3 is there to run the receiver.
  static bool Available() { return ::access("/usr/bin/python3", X_OK) == 0; }

  SmtpReceiver() : SmtpReceiver(Options{}) {}
  explicit SmtpReceiver(const Options& o) {
    std::vector<std::string> args = {"/usr/bin/python3", SMTP_RECEIVER, "--out", dir_.path(), "--port-file",
                                     dir_.path() + "/port"};
    if (!o.cert.empty()) args.insert(args.end(), {"--cert", o.cert, "--key", o.key});
    if (o.tls) args.push_back("--tls");
    if (!o.cert.empty() && !o.tls) args.insert(args.end(), {"--starttls", o.starttls});
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password, "--auth", o.auth});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::ifstream f(dir_.path() + "/port");
      if (f >> port_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~SmtpReceiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

  // The messages taken so far: {"from", "to", "data", "tls", "login"} each.
  std::vector<boost::json::object> Messages() const {
    std::vector<boost::json::object> out;
    for (int n = 1;; ++n) {
      std::ifstream f(dir_.path() + "/" + std::to_string(n) + ".json");
      if (!f) break;
      std::stringstream ss;
      ss << f.rdbuf();
      out.push_back(boost::json::parse(ss.str()).as_object());
    }
    return out;
  }
  // The commands read so far, one "<tls|clear> <VERB>" a line.
  std::string Log() const {
    std::ifstream f(dir_.path() + "/log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits up to limit for n messages.
  std::vector<boost::json::object> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto m = Messages();
      if (m.size() >= n || std::chrono::steady_clock::now() > end) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

 private:
  TempDir dir_{"smtp"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 and localhost (also its own
// certificate authority), made with the openssl command in dir.
inline bool MakeTestCertificate(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                    "/CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                    dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace panel::testing
