#pragma once
// The panel's background loops, started once at start-up in the order of
// BackgroundLoops() and run for the life of the process. A module adds its
// loop by adding one entry to that list.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace panel::web {

class Server;

inline constexpr std::chrono::minutes kHousekeepingEvery{10};
// Delivery rounds of the notifications: a due message waits at most this long.
inline constexpr std::chrono::seconds kNotifyFirst{5};
inline constexpr std::chrono::seconds kNotifyEvery{2};
inline constexpr std::chrono::minutes kDiskCheckEvery{5};

struct Loop {
  std::string name;
  std::chrono::milliseconds first;  // wait before the first run
  std::chrono::milliseconds every;  // wait between runs
  std::function<void(Server&)> tick;
  std::function<void(Server&)> start = {};  // once, before the loop's thread starts; may be empty
  std::function<void(Server&)> stop = {};   // once, when the process is asked to end; may be empty
};

std::vector<Loop> BackgroundLoops();

// Starts each loop in a detached thread of its own, in list order.
void StartLoops(Server& s, const std::vector<Loop>& loops);

// The body of one loop's thread: wait(first), then tick and wait(every),
// rounds times (for ever when rounds is negative). wait is the only clock a
// loop knows, so tests run hours of it in microseconds. A tick that throws
// is logged and the loop goes on.
void RunLoop(Server& s, const Loop& l, const std::function<void(std::chrono::milliseconds)>& wait,
             int rounds = -1);
// Runs the stop step of each loop, in list order (at SIGTERM or SIGINT).
void StopLoops(Server& s, const std::vector<Loop>& loops);

// One run of the housekeeping loop: drops expired sessions.
void Housekeeping(Server& s);

}  // namespace panel::web
