// gs.create and its job, gs.portfree, and the ports no game server gets.
#include "game/agent/create.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/jobs.h"
#include "agent/machine.h"
#include "agent/registry.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "game/agent/catalogue.h"
#include "game/agent/crashwatch.h"
#include "game/agent/fetch.h"
#include "game/agent/images.h"
#include "game/agent/java.h"
#include "game/agent/running.h"
#include "game/agent/runtimes.h"
#include "game/agent/serverfiles.h"
#include "game/agent/spec.h"
#include "game/agent/units.h"

namespace panel::game::agent {
namespace {

// How long a new server is watched after its start, and how often asked. A
// server that cannot run (wrong Java, broken jar, taken port) ends within
// seconds; systemd then waits RestartSec before it tries again.
constexpr std::chrono::milliseconds kStartWatchStep{500};
std::chrono::milliseconds startWatch{12000};
// Lines of the server's output the job log shows for a crash.
constexpr int kCrashLogLines = 15;
// Largest "server.properties" the agent reads; real ones are a few KiB.
constexpr size_t kMaxPropertiesBytes = 1 << 20;

std::string gameDisplay(std::string_view game) {
  if (game == "paper") return "Paper";
  if (game == "vanilla") return "Vanilla";
  return std::string(game);
}

// Tries to listen on port over the given family on all addresses.
bool canListen(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    int zero = 0;  // dual stack: a listener on either family blocks the port
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = ::listen(fd, 1);
  ::close(fd);
  return rc == 0;
}

// Makes the server directory 0750. Missing parents are made 0755, and the
// game-server root and its "servers" folder are kept traversable: the game
// user must reach its own directory through them, or systemd cannot enter
// the working directory and the unit fails to start.
Status makeServerDir(Machine& m, const std::string& d) {
  if (auto st = m.MkdirAll(go::Dir(d), 0755); !st) return st;
  for (const std::string& parent : {srvRoot(), serversRoot()}) {
    auto fi = m.Stat(parent);
    if (fi && fi->dir && (fi->mode & S_IXOTH) == 0) (void)m.Chmod(parent, fi->mode | S_IXGRP | S_IXOTH);
  }
  if (auto st = m.MkdirAll(d, 0750); !st) return st;
  return m.Chmod(d, 0750);
}

// Test mode: what Run would show of a program call, nothing run.
void showRun(panel::agent::Writer& w, const std::string& prog, const std::vector<std::string>& args) {
  std::string line = prog + " " + go::Join(args, " ");
  w.Write("$ " + line + "\n");
  Logf("[test] {}", line);
}

// Test mode: what a write would show, nothing written.
void showWrite(const std::string& path, std::string_view data) {
  Logf("[test] schreibe {} ({} Bytes)", path, data.size());
}

// The creation job in test mode: the job's log as a real run without Java
// check, crash watch and firewall writes it; nothing is created.
Result<CreateJobResult> testCreate(const Spec& spec, panel::agent::Writer& w) {
  const Download dl = SampleDownload(spec.Version);
  w.Write(fmt::format("{} {} wird installiert\n", gameDisplay(spec.Game), dl.Version));
  const std::string user = userName(spec.ID);
  const std::string d = serverDir(spec.ID);
  showRun(w, "id", {"-u", user});
  if (!spec.ImageID.empty()) {
    w.Write("Image wird geladen \u2026\n[test] lade " + imageDownloadURL(spec.ImageID) + "\n[test] Image entpackt\n");
  }
  w.Write("[test] lade " + dl.URL + "\n");
  showWrite(eulaPath(spec.ID), eulaText());
  showWrite(propertiesPath(spec.ID), defaultProperties(static_cast<int>(spec.Port), spec.Name));
  showRun(w, "chown", {"-R", user + ":" + user, d});
  unitData ud = makeUnitData(spec, javaBin());
  showWrite(socketUnitFile(spec.ID), renderUnit(kSocketTemplate, ud));
  showWrite(serviceUnitFile(spec.ID), renderUnit(kServiceTemplate, ud));
  showWrite(dropInFile(spec.ID), dropInText(kDefaultCrashLimit));
  showRun(w, "systemctl", {"daemon-reload"});
  showRun(w, "systemctl", {"enable", "--now", unitName(spec.ID) + ".service"});
  w.Write("Server gestartet. Der erste Start erzeugt die Welt und dauert 1\u20132 Minuten.\n");
  return CreateJobResult{dl.Version, ""};
}

struct portParams {
  int64_t Port = 0;
  template <class V>
  void json(V& v) {
    v("port", Port);
  }
};

}  // namespace

std::string createTitle(std::string_view name) {
  return "Gameserver \u201e" + std::string(name) + "\u201c installieren";
}

std::string defaultProperties(int port, std::string_view name) {
  std::string motd;
  for (char c : name) {
    if (c != '\\') motd += c;
  }
  return fmt::format(
      "# erstellt von {}\nserver-port={}\nmotd={}\nmax-players=20\nonline-mode=true\nenable-rcon=false\n"
      "view-distance=10\n",
      DisplayName, port, motd);
}

std::string eulaText() {
  return "# EULA akzeptiert im Panel am " + Time::Unix(Time::Now().UnixSec()).Format() + "\neula=true\n";
}

std::string setProperty(std::string_view content, std::string_view key, std::string_view value) {
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  const std::string line = std::string(key) + "=" + std::string(value);
  std::vector<std::string> lines = go::Split(text, "\n");
  bool replaced = false;
  for (auto& l : lines) {
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    if (go::TrimSpace(std::string_view(l).substr(0, eq)) == key) {
      l = line;
      replaced = true;
    }
  }
  std::string out = go::Join(lines, "\n");
  if (!replaced) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += "\n" + line + "\n";
  }
  size_t lead = out.find_first_not_of('\n');
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  return out;
}

bool portFree(int port) {
  if (port < 0 || port > 65535) return false;
  // Without IPv6 the dual-stack socket cannot be made; the IPv4 test decides.
  int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd6 >= 0) {
    ::close(fd6);
    return canListen(AF_INET6, port);
  }
  return canListen(AF_INET, port);
}

Result<CreateJobResult> createServer(Machine& m, bool test, const Spec& spec, panel::agent::Writer& w) {
  if (test) return testCreate(spec, w);
  auto dl = resolveDownload(spec.Game, spec.Version);
  if (!dl) return std::unexpected(dl.error());
  w.Write(fmt::format("{} {} wird installiert\n", gameDisplay(spec.Game), dl->Version));
  // Before anything is created: a server the JVM cannot run would only
  // restart every few seconds for ever. The unit runs the newest Java the
  // version accepts; when none fits, one is installed if asked for.
  std::string java;
  auto have = javaCandidates(m);
  JavaFit fit = fitJava(dl->Version, dl->Java, have);
  if (!fit.Java.empty()) {
    java = fit.Java;
  } else if (spec.InstallJava) {
    auto bin = installRuntime(m, static_cast<int>(fit.Install), w);
    if (!bin) return std::unexpected(bin.error());
    java = *bin;
  } else {
    return std::unexpected(noJava(gameDisplay(spec.Game), fit, have));
  }
  w.Write("Java: " + java + "\n");

  const std::string user = userName(spec.ID);
  const std::string d = serverDir(spec.ID);
  if (!m.Run(&w, {}, "id", {"-u", user})) {
    auto r = m.Run(&w, {}, "useradd",
                   {"--system", "--user-group", "--no-create-home", "--home-dir", d, "--shell", "/usr/sbin/nologin",
                    user});
    if (!r) return std::unexpected(r.error());
  }
  if (auto st = makeServerDir(m, d); !st) return std::unexpected(st.error());
  if (!spec.ImageID.empty()) {
    if (auto st = installImage(m, spec.ImageID, spec.ImageSHA, d, w); !st) return std::unexpected(st.error());
  }
  if (auto st = fetchFile(dl->URL, dl->SHA256, dl->SHA1, jarPath(spec.ID), &w); !st) return std::unexpected(st.error());

  (void)m.WriteFile(eulaPath(spec.ID), eulaText(), 0640);
  Result<std::string> props = Fail("");
  if (!spec.ImageID.empty()) props = readServerFile(d, {"server.properties"}, kMaxPropertiesBytes);
  std::string newProps = props ? setProperty(*props, "server-port", std::to_string(spec.Port))
                               : defaultProperties(static_cast<int>(spec.Port), spec.Name);
  (void)m.WriteFile(propertiesPath(spec.ID), newProps, 0640);

  if (auto r = m.Run(&w, {}, "chown", {"-R", user + ":" + user, d}); !r) return std::unexpected(r.error());

  unitData ud = makeUnitData(spec, java);
  if (auto st = m.WriteFile(socketUnitFile(spec.ID), renderUnit(kSocketTemplate, ud), 0644); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = m.WriteFile(serviceUnitFile(spec.ID), renderUnit(kServiceTemplate, ud), 0644); !st) {
    return std::unexpected(st.error());
  }
  // The crash-loop limit, so a server that cannot stay up stops trying.
  if (auto st = m.MkdirAll(dropInDir(spec.ID), 0755); !st) return std::unexpected(st.error());
  if (auto st = m.WriteFile(dropInFile(spec.ID), dropInText(crashLimit(m)), 0644); !st) {
    return std::unexpected(st.error());
  }
  (void)m.Run(&w, {}, "systemctl", {"daemon-reload"});
  if (auto r = m.Run(&w, {}, "systemctl", {"enable", "--now", unitName(spec.ID) + ".service"}); !r) {
    return std::unexpected(r.error());
  }
  if (system::ufwActive(m)) {
    (void)m.Run(&w, {}, "ufw", {"allow", std::to_string(spec.Port) + "/tcp"});
    (void)m.Run(&w, {}, "ufw", {"allow", std::to_string(spec.Port) + "/udp"});
  }
  CreateJobResult res{dl->Version, watchStart(m, spec.ID)};
  if (!res.Crash.empty()) {
    // The server exists and keeps its record, so it can be fixed or deleted
    // from the panel; its status shows the same cause.
    w.Write("Der Server läuft nicht: " + res.Crash + "\n");
    std::string tail = crashLog(m, spec.ID, kCrashLogLines);
    if (!tail.empty()) w.Write("Letzte Zeilen des Servers:\n" + tail + "\n");
    return res;
  }
  w.Write("Server gestartet. Der erste Start erzeugt die Welt und dauert 1\u20132 Minuten.\n");
  return res;
}

std::string watchStart(Machine& m, const std::string& id) {
  auto end = std::chrono::steady_clock::now() + startWatch;
  for (;;) {
    ServerStatus st = serverStatus(m, id);
    if (!st.Crash.empty()) return st.Crash;
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(kStartWatchStep);
  }
}

void setStartWatchForTest(std::chrono::milliseconds d) { startWatch = d.count() ? d : std::chrono::milliseconds{12000}; }

Status checkReservedPort(int64_t port, std::string_view panelPort, int sshPort) {
  // The panel's port would be taken whenever the panel restarts, and the SSH
  // port is the administrator's way in; a game server gets neither, whatever
  // the panel asks for.
  if (std::to_string(port) == panelPort) {
    return Failf("Port {} gehört dem Panel und kann nicht für einen Gameserver genutzt werden", port);
  }
  if (port == sshPort) return Failf("Port {} ist der SSH-Port und kann nicht für einen Gameserver genutzt werden", port);
  return {};
}

Result<CreateResult> createAction(Machine& m, bool test, std::string_view params) {
  Spec spec;
  if (auto st = panel::agent::Decode(params, spec); !st) return std::unexpected(st.error());
  if (auto st = validate(spec); !st) return std::unexpected(st.error());
  if (auto st = checkReservedPort(spec.Port, system::panelPort(), system::sshdPort(m)); !st) {
    return std::unexpected(st.error());
  }
  if (m.Stat(serverDir(spec.ID))) return Fail("Server-ID existiert bereits");
  if (!test && !portFree(static_cast<int>(spec.Port))) return Failf("Port {} ist schon belegt", spec.Port);
  std::string job =
      panel::agent::StartJob("gs.create", createTitle(spec.Name), [&m, test, spec](panel::agent::Writer& w) {
        auto r = createServer(m, test, spec, w);
        if (!r) return panel::agent::JobResult(std::unexpected(r.error()));
        return panel::agent::JobValue(*r);
      });
  return CreateResult{job};
}

Result<PortFreeResult> portFreeAction(bool test, std::string_view params) {
  portParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (test) return PortFreeResult{p.Port >= 0 && p.Port <= 65535};
  return PortFreeResult{p.Port >= 0 && p.Port <= 65535 && portFree(static_cast<int>(p.Port))};
}

}  // namespace panel::game::agent
