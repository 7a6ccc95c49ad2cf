#pragma once
// The product layer's plug-in record, handed to the core's Main at start.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "system/firewall_records.h"
#include "web/loops.h"

namespace panel::web {

class Server;
class Router;

// A read-only file tree embedded at build time: name (no leading "/") to bytes.
using StaticFS = std::map<std::string, std::string_view, std::less<>>;

struct Product {
  // adds the product's routes; may be empty
  std::function<void(Server&, Router&)> Routes;
  // adds the product's figures to the dashboard reply; may be empty
  std::function<void(Server&, boost::json::object&)> Dashboard;
  // the product's browser files, laid over the core's; may be null
  const StaticFS* Static = nullptr;
  // the product's background loops, started after the core's
  std::vector<Loop> Loops;
  // the ports the product's stored records need open in the firewall (the
  // firewall page and switching it on); may be empty
  std::function<std::vector<system::FWNeed>(Server&)> FirewallNeeds;
};

}  // namespace panel::web
