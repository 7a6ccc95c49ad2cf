#pragma once
// The small helpers every test folder needs, one of each: a temporary folder
// that is removed with everything in it, an environment variable (and the
// time zone) set for one scope, and the captured files of testdata/.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/identity.h"

namespace panel::testing {

// A fresh folder below the temporary directory (mode 0700, as mkdtemp makes
// it), removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "panel-test") {
    std::string t = std::filesystem::temp_directory_path() / (prefix + "-XXXXXX");
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope and
// restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// The product kind and default port for one scope, as a product's start-up
// sets them (the core's are "hosting" and "8443"); restored at the end.
class ScopedProduct {
 public:
  ScopedProduct(std::string kind, std::string port) : kind_(ProductKind()), port_(DefaultPort()) {
    SetProduct(std::move(kind), std::move(port));
  }
  ~ScopedProduct() { SetProduct(kind_, port_); }
  ScopedProduct(const ScopedProduct&) = delete;
  ScopedProduct& operator=(const ScopedProduct&) = delete;

 private:
  std::string kind_, port_;
};

// The process's time zone for one scope: TZ set, and read again by the C
// library at the start and once the old value is back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

#ifdef PANEL_TESTDATA
// A captured file from the testdata folder beside the test's sources (empty
// when it is missing, so the test's own checks fail on it).
inline std::string TestData(const std::string& name) {
  std::ifstream in(std::string(PANEL_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
#endif

}  // namespace panel::testing
