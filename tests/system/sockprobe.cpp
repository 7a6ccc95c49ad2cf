// sockprobe: a minimal client of the agent socket for box tests, with no
// dependency beyond the C library, so it runs inside the test box as any user.
//
//   sockprobe <socket> <request line>
//
// Sends the line plus a newline, reads until the agent closes the connection
// and prints exactly what arrived. Exit status: 0 = at least one byte came
// back, 1 = connection closed without a byte, 2 = could not connect,
// 3 = other failure.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sockprobe <socket> <request line>\n");
    return 3;
  }
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 3;
  strcpy(addr.sun_path, argv[1]);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    fprintf(stderr, "connect: %s\n", strerror(errno));
    return 2;
  }
  size_t len = strlen(argv[2]);
  char* line = new char[len + 1];
  memcpy(line, argv[2], len);
  line[len] = '\n';
  ssize_t w = write(fd, line, len + 1);
  delete[] line;
  if (w < 0 && errno != EPIPE && errno != ECONNRESET) return 3;
  size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end, or reset by a refusing agent
    fwrite(buf, 1, (size_t)n, stdout);
    total += (size_t)n;
  }
  fflush(stdout);
  return total > 0 ? 0 : 1;
}
