#pragma once
// The records of the game-server and Java actions that the web panel sends
// or reads (the backup actions' are in backup_records.h). Header only, on the
// core alone, so the web panel shares them without linking the actions, and
// a route cannot send a record its action does not read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace panel::game::agent {

// A game server to create; the parameters of gs.create.
struct Spec {
  std::string ID;
  std::string Name;
  std::string Game;     // "paper" or "vanilla"
  std::string Version;  // a version text or "latest"
  int64_t RAM = 0;      // MiB
  int64_t Port = 0;     // TCP and UDP
  bool EULA = false;
  std::string ImageID;   // vendor image, optional
  std::string ImageSHA;  // SHA-256 of the image archive, lower-case hex
  bool InstallJava = false;  // install a fitting Java runtime when none is there

  template <class V>
  void json(V& v) {
    v("id", ID);
    v("name", Name);
    v("game", Game);
    v("version", Version);
    v("ram", RAM);
    v("port", Port);
    v("eula", EULA);
    v("image_id", ImageID, json::kOmitEmpty);
    v("image_sha", ImageSHA, json::kOmitEmpty);
    v("install_java", InstallJava, json::kOmitEmpty);
  }
};

// A server that failed too often in a short time and that systemd stopped
// restarting: since when, why (how its last run ended) and the last lines
// it wrote. Kept by the agent until the server is started again.
struct CrashLoop {
  std::string Time;   // RFC 3339, when the stop was seen
  std::string Cause;  // "beendet mit Exit-Code 1", "vom Kernel beendet (Speicher voll, OOM-Kill)", …
  std::string Log;    // the last 20 lines of its output
  template <class V>
  void json(V& v) {
    v("time", Time);
    v("cause", Cause);
    v("log", Log);
  }
  bool operator==(const CrashLoop&) const = default;
};

// Run state of one server's service unit.
struct ServerStatus {
  std::string Active;    // systemd's ActiveState, "" if unknown
  uint64_t Memory = 0;   // bytes in the service's control group, 0 if unknown
  std::string Since;     // local RFC 3339 time of the last activation, "" if unknown
  // Set while systemd reports the service failed or waiting to be restarted
  // after a failure: how it ended and the last lines of its output.
  std::string Crash;
  // Set while the server stands still after a crash loop.
  std::optional<CrashLoop> Loop;
  template <class V>
  void json(V& v) {
    v("active", Active);
    v("memory", Memory);
    v("since", Since);
    v("crash", Crash, json::kOmitEmpty);
    v("crashloop", Loop, json::kOmitEmpty);
  }
  bool operator==(const ServerStatus&) const = default;
};

// What the creation of a server of game/version would run on.
struct JavaFit {
  std::string Version;  // "latest" resolved
  int64_t Need = 0;     // lowest major, 0 = unknown
  int64_t Max = 0;      // highest major, 0 = no limit
  std::string Java;     // the executable chosen, "" when none fits
  int64_t Major = 0;    // its major
  int64_t Install = 0;  // the major to install when none fits
  template <class V>
  void json(V& v) {
    v("version", Version);
    v("need", Need);
    v("max", Max);
    v("java", Java);
    v("major", Major);
    v("install", Install);
  }
};

// Result of a successful creation job: the version actually installed, and
// how the server ended when it did not stay up after its start.
struct CreateJobResult {
  std::string Version;
  std::string Crash;
  template <class V>
  void json(V& v) {
    v("version", Version);
    v("crash", Crash, json::kOmitEmpty);
  }
};

// gs.status: the servers asked about.
struct StatusParams {
  std::vector<std::string> IDs;
  template <class V>
  void json(V& v) {
    v("ids", IDs);
  }
};

// gs.action: "start", "stop" or "restart" of one server.
struct ActionParams {
  std::string ID;
  std::string Op;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("op", Op);
  }
};

// gs.command: one console line.
struct CommandParams {
  std::string ID;
  std::string Cmd;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("cmd", Cmd);
  }
};

// gs.log: how many of the last lines.
struct LogParams {
  std::string ID;
  int64_t Lines = 0;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("lines", Lines);
  }
};

// One event of gs.log.follow: new complete lines of the server's log, joined
// by line feeds without a final one. reset: the lines replace what was shown
// (the first event, or a jump past output too large to send line by line).
struct LogEvent {
  bool Reset = false;
  std::string Text;
  template <class V>
  void json(V& v) {
    v("reset", Reset, json::kOmitEmpty);
    v("text", Text);
  }
};

// gs.delete: the server and the port whose firewall rule goes with it.
struct DeleteParams {
  std::string ID;
  int64_t Port = 0;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("port", Port);
  }
};

// Player list of gs.players.
struct Players {
  int Online = 0;
  int Max = 0;
  std::vector<std::string> Names;
  template <class V>
  void json(V& v) {
    v("online", Online);
    v("max", Max);
    v("names", Names);
  }
  bool operator==(const Players&) const = default;
};

// gs.versions: the game whose versions are listed.
struct VersionsParams {
  std::string Game;
  template <class V>
  void json(V& v) {
    v("game", Game);
  }
};

// gs.java.fit: what a new server of game/version would run on.
struct JavaFitParams {
  std::string Game;
  std::string Version;
  template <class V>
  void json(V& v) {
    v("game", Game);
    v("version", Version);
  }
};

// gs.java.install and gs.java.remove: one runtime by its major.
struct MajorParams {
  int64_t Major = 0;
  template <class V>
  void json(V& v) {
    v("major", Major);
  }
};

// One entry of the agent's event journal (gs.events): something that
// happened to a server without anybody asking for it.
struct GameEvent {
  int64_t Seq = 0;    // rising by one per entry, never reused within an epoch
  std::string Time;   // RFC 3339
  std::string ID;     // the server
  std::string Kind;   // kEventCrash, kEventOOM or kEventCrashLoop
  std::string Cause;  // how the process ended
  std::string Log;    // crash loops: the last 20 lines of output
  template <class V>
  void json(V& v) {
    v("seq", Seq);
    v("time", Time);
    v("id", ID);
    v("kind", Kind);
    v("cause", Cause);
    v("log", Log, json::kOmitEmpty);
  }
  bool operator==(const GameEvent&) const = default;
};
inline constexpr const char* kEventCrash = "crash";          // crashed, systemd restarts it
inline constexpr const char* kEventOOM = "oom";              // killed for want of memory, restarted
inline constexpr const char* kEventCrashLoop = "crashloop";  // stopped after too many crashes

// Parameters of gs.events: the reader's epoch and the last sequence number
// it has. A reader without an epoch starts at the journal's end; one with
// another epoch (the journal was made anew) reads it from its start.
struct EventsParams {
  std::string Epoch;
  int64_t After = 0;
  template <class V>
  void json(V& v) {
    v("epoch", Epoch);
    v("after", After);
  }
};
// The answer of gs.events: the entries after the reader's position, oldest
// first, and the position to ask from next time.
struct EventsReply {
  std::string Epoch;
  int64_t Last = 0;
  std::vector<GameEvent> Events;
  template <class V>
  void json(V& v) {
    v("epoch", Epoch);
    v("last", Last);
    v("events", Events);
  }
};

// When a crashing server is given up: after Failures failed starts within
// Minutes minutes. Parameters and answer of gs.crashlimit (zero members
// leave the setting as it is).
struct CrashLimit {
  int64_t Failures = 0;
  int64_t Minutes = 0;
  template <class V>
  void json(V& v) {
    v("failures", Failures);
    v("minutes", Minutes);
  }
  bool operator==(const CrashLimit&) const = default;
};

}  // namespace panel::game::agent
