#pragma once
// The core's entry: dispatches the subcommand named by the first argument.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "web/product.h"

namespace panel::cli {

using Product = web::Product;

// An extra subcommand a product layer may register before Main runs.
struct Command {
  std::string Help;
  std::function<Status(const std::vector<std::string>& args)> Run;
};
void RegisterCommand(const std::string& name, Command c);

// Returns the process exit status (0, 1 or 2).
int Main(int argc, char** argv, const Product& product);

}  // namespace panel::cli
