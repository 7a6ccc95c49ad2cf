// Product start-up of the game-server panel.
#include "cli/main.h"
#include "core/identity.h"

int main(int argc, char** argv) {
  panel::SetProduct("game", "9443");
  return panel::cli::Main(argc, argv, panel::cli::Product{});
}
