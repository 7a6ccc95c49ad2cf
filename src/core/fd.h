#pragma once
// The descriptor primitives every module uses: one owning descriptor type and
// one complete write; the bounded read of an open descriptor is ReadFdLimit
// in fsutil.h.
#include <string_view>

namespace panel {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  explicit operator bool() const { return fd >= 0; }
  // Closes the descriptor held (if any) and holds f.
  void reset(int f = -1);
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes all of data to fd, continuing after short writes and interruptions.
// Returns 0, or the errno of the write that failed (EIO for one that wrote
// nothing), so each caller words the failure with its own file name.
int WriteAll(int fd, std::string_view data);

}  // namespace panel
