// Product start-up of the game-server panel: sets the product values,
// registers the game product's agent actions and hands its plug-in record to
// the core's Main.
#include "cli/main.h"
#include "core/identity.h"
#include "game/agent/register.h"
#include "game/web/gameweb.h"

int main(int argc, char** argv) {
  panel::SetProduct("game", "9443");
  panel::game::agent::Register();
  return panel::cli::Main(argc, argv, panel::game::web::GameProduct());
}
