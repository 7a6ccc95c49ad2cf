// Start-up of the web panel: store, limiter, routes, browser files,
// certificate, background loops, then HTTPS until the listener fails.
#include "web/serve.h"

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "store/store.h"
#include "web/cert.h"
#include "web/https.h"
#include "web/loops.h"
#include "web/routes_core.h"
#include "web/server.h"
#include "web/static.h"

namespace panel::web {

namespace {

// SIGTERM and SIGINT are taken by one thread of their own (blocked in every
// other thread, which inherit the mask): it lets the loops save what they
// hold, then ends the process at once. Everything else on disk is written
// atomically at each change and needs no step here.
void handleShutdown(Server& srv, std::vector<Loop> loops) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&srv, set, loops = std::move(loops)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    StopLoops(srv, loops);
    std::_Exit(0);
  }).detach();
}

// The listening socket systemd holds for the panel (the package's socket
// unit), when the service was started with it; -1 otherwise (started by
// hand, the demo, tests), and the panel binds PANEL_LISTEN itself. The
// variables are removed, so no program the panel starts sees them.
int inheritedListener() {
  int n = sd_listen_fds(1);
  if (n < 1) return -1;
  const int fd = SD_LISTEN_FDS_START;
  if (n > 1) Logf("{} Sockets übergeben, nur der erste wird genutzt", n);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
    Logf("übergebener Socket ist kein lauschender TCP-Socket; PANEL_LISTEN wird selbst gebunden");
    ::close(fd);
    return -1;
  }
  // A PANEL_LISTEN changed since the socket unit was set up: its port wins.
  const uint16_t port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  auto hp = go::SplitHostPort(paths::Listen());
  if (hp && hp->port != std::to_string(port)) {
    Logf("PANEL_LISTEN ({}) weicht vom Port des Sockets ({}) ab und wird selbst gebunden; "
         "dpkg-reconfigure {} richtet den Socket neu ein",
         paths::Listen(), port, Slug);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Status Serve(const Product& product) {
  // The stop signals are blocked before the first thread starts (product
  // routes start some), so every thread inherits the mask and only the
  // shutdown thread takes them: the loops always save before the end.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto st = store::Store::Open(paths::Data());
  if (!st) return std::unexpected(st.error());
  // Shared with every handler and loop for the life of the process.
  auto* srv = new Server(std::move(*st), product);
  auto* router = new Router();
  AddCoreRoutes(*srv, *router);
  if (product.Routes) product.Routes(*srv, *router);
  router->Fallback(StaticHandler(CoreFiles(), product.Static), Exec::Inline);

  std::string tls = go::JoinPath({paths::Etc(), "tls"});
  if (auto c = LoadOrCreateCert(tls); !c) return c;

  HttpsOptions opt;
  opt.listen = paths::Listen();
  opt.inherited_fd = inheritedListener();
  opt.cert_file = go::JoinPath({tls, "cert.pem"});
  opt.key_file = go::JoinPath({tls, "key.pem"});
  auto loops = BackgroundLoops();
  loops.insert(loops.end(), product.Loops.begin(), product.Loops.end());
  handleShutdown(*srv, loops);
  StartLoops(*srv, loops);
  // The start-up line is written once the address is bound, so it is true.
  opt.on_listen = [listen = opt.listen, inherited = opt.inherited_fd >= 0](std::uint16_t port) {
    if (inherited) {
      Logf("{} {} (Stand {}) läuft auf Port {} (Socket von systemd)", DisplayName, Version, BuildLevel, port);
    } else {
      Logf("{} {} (Stand {}) läuft auf https://{}", DisplayName, Version, BuildLevel, listen);
    }
  };
  return ListenAndServe(opt, *router);
}

}  // namespace panel::web
