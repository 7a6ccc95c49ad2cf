#pragma once
// The records of the firewall actions that the web panel sends as well.
// Header only, on the core alone, so the web panel shares them without the
// system module.
#include <string>
#include <vector>

#include "core/json.h"

namespace panel::system {

// One port that must stay open, such as "22/tcp".
struct FWNeed {
  std::string Port;
  std::string Comment;
  template <class V>
  void json(V& v) {
    v("port", Port);
    v("comment", Comment);
  }
  bool operator==(const FWNeed&) const = default;
};

// Parameters of fw.status: the ports the panel's own records need open
// besides SSH and the panel (its game servers' ports). They come from the
// panel and never from files the game servers' users can write.
struct StatusParams {
  std::vector<FWNeed> Needs;
  template <class V>
  void json(V& v) {
    v("needs", Needs);
  }
};

// Parameters of fw.enable: on or off, and the ports as for fw.status.
struct EnableParams {
  bool On = false;
  std::vector<FWNeed> Needs;
  template <class V>
  void json(V& v) {
    v("on", On);
    v("needs", Needs);
  }
};

}  // namespace panel::system
