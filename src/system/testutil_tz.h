#pragma once
// Sets the process's time zone for one test and restores it afterwards.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace panel::system {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace panel::system
