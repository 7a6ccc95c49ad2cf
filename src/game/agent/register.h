#pragma once
namespace panel::game::agent {
// Registers the gs.* actions, the allowed services and the firewall-needs
// provider of the game product.
void Register();
}  // namespace panel::game::agent
