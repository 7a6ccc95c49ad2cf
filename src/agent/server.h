#pragma once
#include <functional>

#include "core/error.h"

namespace panel::agent {

// Runs the root agent: checks root (or test mode), prepares its directories,
// listens on the socket and serves connections. Returns only with an error.
Status Serve();

// Registers the core's own actions (ping, job.*). Called by Serve's caller
// before Serve; product and subsystem actions are registered beside it.
void RegisterCore();

// Adds a step that Serve runs once, after its socket is ready (a product's
// follower of its services). Registered before Serve, beside the actions; a
// step that must keep running starts its own thread.
void AtServe(std::function<void()> step);

// Tests: makes a running Serve return by shutting its listener down.
void StopServeForTest();

}  // namespace panel::agent
