#pragma once
namespace panel::system {
// Registers the agent actions of the machine (firewall, network, services,
// system settings, packages) from one table.
void Register();
}  // namespace panel::system
