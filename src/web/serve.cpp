// Start-up of the web panel: store, limiter, routes, browser files,
// certificate, background loops, then HTTPS until the listener fails.
#include "web/serve.h"

#include <signal.h>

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

}  // namespace

Status Serve(const Product& product) {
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
  opt.cert_file = go::JoinPath({tls, "cert.pem"});
  opt.key_file = go::JoinPath({tls, "key.pem"});
  auto loops = BackgroundLoops();
  loops.insert(loops.end(), product.Loops.begin(), product.Loops.end());
  handleShutdown(*srv, loops);
  StartLoops(*srv, loops);
  // The start-up line is written once the address is bound, so it is true.
  opt.on_listen = [listen = opt.listen](std::uint16_t) {
    Logf("{} {} (Stand {}) läuft auf https://{}", DisplayName, Version, BuildLevel, listen);
  };
  return ListenAndServe(opt, *router);
}

}  // namespace panel::web
