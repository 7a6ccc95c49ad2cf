#pragma once
// The parameters of service.action and service.detail as they travel from
// the web panel to the agent. Header only, on the core alone, so the web
// panel sends them without the system module.
#include <string>

#include "core/json.h"

namespace panel::system {

// service.action: a service of AllowedServices() and what to do with it.
struct ServiceParams {
  std::string Name;
  std::string Op;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("op", Op);
  }
};

// service.detail: the service to describe.
struct ServiceNameParams {
  std::string Name;
  template <class V>
  void json(V& v) {
    v("name", Name);
  }
};

}  // namespace panel::system
