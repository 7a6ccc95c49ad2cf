// The stand-in executable behind every fake program of tests/support/fakeprog.h.
// Called by a small wrapper script as
//     fakeprog_stub <bin dir> <program name> [args...]
// It records the call under <bin dir>/calls/<n>/ ("argv": program name and
// arguments, each terminated by NUL; "stdin": what it read) and answers with
// the reply configured in <bin dir>/<name>.d/ (see fakeprog.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A per-call file ("out.2") wins over the general one ("out").
bool replyFile(const std::string& dir, const std::string& key, int nth, std::string* out) {
  return readFile(dir + "/" + key + "." + std::to_string(nth), out) || readFile(dir + "/" + key, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 127;
  std::string bin = argv[1], name = argv[2];
  std::string pdir = bin + "/" + name + ".d";

  // Call numbers: global order across all fakes, and per program.
  int seq = 1;
  while (::mkdir((bin + "/calls/" + std::to_string(seq)).c_str(), 0755) != 0) {
    if (errno != EEXIST) return 126;
    ++seq;
  }
  int nth = 1;
  while (::mkdir((pdir + "/calls/" + std::to_string(nth)).c_str(), 0755) != 0) {
    if (errno != EEXIST) return 126;
    ++nth;
  }
  std::string call = bin + "/calls/" + std::to_string(seq);

  std::string rec;
  for (int i = 2; i < argc; ++i) {
    rec += argv[i];
    rec.push_back('\0');
  }
  writeFile(call + "/argv", rec);

  std::string in;
  struct stat st{};
  if (::access((pdir + "/nostdin").c_str(), F_OK) != 0 && ::fstat(0, &st) == 0 && !isatty(0)) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) in.append(buf, static_cast<size_t>(n));
  }
  writeFile(call + "/stdin", in);
  writeFile(call + "/done", "");

  std::string v;
  if (replyFile(pdir, "out", nth, &v)) writeAll(1, v);
  if (replyFile(pdir, "err", nth, &v)) writeAll(2, v);
  if (replyFile(pdir, "sleep_ms", nth, &v)) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(v.c_str())));
  int status = 0;
  if (replyFile(pdir, "status", nth, &v)) status = std::atoi(v.c_str());
  return status;
}
