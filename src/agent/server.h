#pragma once
#include "core/error.h"

namespace panel::agent {

// Runs the root agent: checks root (or test mode), prepares its directories,
// listens on the socket and serves connections. Returns only with an error.
Status Serve();

// Registers the core's own actions (ping, job.*). Called by Serve's caller
// before Serve; product and subsystem actions are registered beside it.
void RegisterCore();

// Tests: makes a running Serve return by shutting its listener down.
void StopServeForTest();

}  // namespace panel::agent
