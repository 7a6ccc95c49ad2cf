/*
 * Main returns exit status 2 without output; RegisterCommand discards its command.
 */
#include "cli/main.h"
namespace panel::cli {
int Main(int, char**, const Product&) { return 2; }
void RegisterCommand(const std::string&, Command) {}
}  // namespace panel::cli
