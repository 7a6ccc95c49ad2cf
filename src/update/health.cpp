#include <string>

#include "core/goutil.h"
#include "core/paths.h"
#include "net/http.h"
#include "update/install.h"

namespace panel::update {

namespace {

// Where the panel answers on this machine: its listen address, a missing or
// wildcard host replaced by the loopback address of that family.
std::string healthAddress(std::string addr) {
  if (addr.starts_with(":")) return "127.0.0.1" + addr;
  auto hp = go::SplitHostPort(addr);
  if (!hp) return addr;
  if (hp->host == "0.0.0.0") return go::JoinHostPort("127.0.0.1", hp->port);
  if (hp->host == "::") return go::JoinHostPort("::1", hp->port);
  return addr;
}

}  // namespace

bool HealthOnce(std::chrono::milliseconds timeout) {
  net::Request r;
  r.url = "https://" + healthAddress(paths::Listen()) + "/api/health";
  r.timeout_ms = static_cast<long>(timeout.count());
  r.max_bytes = 64 << 10;  // the answer's body is not looked at
  // The panel's certificate is its own, self-signed one; net allows that
  // only for addresses of this machine and never follows a redirect.
  r.own_certificate = true;
  auto rep = net::Fetch(r);
  return rep && rep->status == 200;
}

}  // namespace panel::update
