/*
 * Moves descriptors beside agent replies over a Unix socket. An action calls AttachFd on its own
 * thread. The server then drains that thread's list with TakeAttachedFds and sends it with
 * SendWithFds as SCM_RIGHTS on the reply's first byte. The client's RecvWithFds collects them.
 */
#include "agent/fdpass.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace panel::agent {
namespace {
// thread_local keeps attachments from actions on different threads apart until each server thread
// takes its own.
thread_local std::vector<Fd> t_attached;
}  // namespace

void AttachFd(Fd fd) {
  if (fd && t_attached.size() < kMaxPassedFds) t_attached.push_back(std::move(fd));
}

std::vector<Fd> TakeAttachedFds() {
  std::vector<Fd> out;
  out.swap(t_attached);
  return out;
}

long SendWithFds(int sock, std::string_view data, const std::vector<Fd>& fds) {
  if (data.empty()) return -1;
  // Length 1: only the first byte carries the descriptors, and the caller sends the rest of the
  // data.
  iovec iov{const_cast<char*>(data.data()), 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
  if (!fds.empty()) {
    const size_t n = std::min(fds.size(), kMaxPassedFds);
    msg.msg_control = ctl;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    for (size_t i = 0; i < n; ++i) std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fds[i].fd, sizeof(int));
  }
  long r;
  do r = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r;
}

long RecvWithFds(int sock, char* buf, size_t cap, std::vector<Fd>* fds) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The buffer has room for 16 descriptors, more than kMaxPassedFds, so surplus ones can still be
  // received and closed below.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 16)] = {};
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  long r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (r < 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the payload length. With two descriptors, (CMSG_LEN(8) − CMSG_LEN(0)) /
    // 4 = 2.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fds && fds->size() < kMaxPassedFds) {
        fds->emplace_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  return r;
}

}  // namespace panel::agent
