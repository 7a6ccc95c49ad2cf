#pragma once
// The parameters of net.extra as they travel from the web panel to the
// agent. Header only, on the core alone, so the web panel sends them without
// the system module.
#include <string>
#include <vector>

#include "core/json.h"

namespace panel::system {

struct ExtraParams {
  std::string Iface;
  std::vector<std::string> Addrs;
  template <class V>
  void json(V& v) {
    v("iface", Iface);
    v("addrs", Addrs);
  }
};

}  // namespace panel::system
