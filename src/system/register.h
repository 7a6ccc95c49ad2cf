#pragma once
namespace panel::system {
// Registers the agent actions of the machine's subsystems (firewall, …).
void Register();
}  // namespace panel::system
