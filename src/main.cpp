// Product start-up of the game-server panel: sets the product values,
// registers the game product's agent actions and hands its plug-in record to
// the core's Main.
#include "cli/main.h"
#include "core/identity.h"
#include "game/agent/register.h"
#include "game/static_files.h"

int main(int argc, char** argv) {
  panel::SetProduct("game", "9443");
  panel::game::agent::Register();
  panel::cli::Product product;
  product.Static = &panel::game::StaticFiles();
  return panel::cli::Main(argc, argv, product);
}
