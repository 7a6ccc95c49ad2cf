#include "game/agent/units.h"

#include <stdexcept>

#include "core/identity.h"

namespace panel::game::agent {

// The socket unit: the FIFO that feeds the server console; it belongs to root
// (mode 0600) and disappears when the socket stops.
const std::string_view kSocketTemplate =
    "# verwaltet von {{.Slug}}\n"
    "[Unit]\n"
    "Description={{.Brand}} Gameserver {{.ID}} \u2013 Konsole\n"
    "PartOf={{.Unit}}.service\n"
    "\n"
    "[Socket]\n"
    "ListenFIFO={{.FIFO}}\n"
    "SocketMode=0600\n"
    "RemoveOnStop=true\n"
    "Service={{.Unit}}.service\n";

// The service unit: own user and group, hard memory limit, read-only system
// except the server directory; output to the journal (otherwise it would go
// back into the FIFO), exit status 143 after a stop counts as clean.
const std::string_view kServiceTemplate =
    "# verwaltet von {{.Slug}}\n"
    "[Unit]\n"
    "Description={{.Brand}} Gameserver {{.ID}}\n"
    "After=network.target {{.Unit}}.socket\n"
    "Requires={{.Unit}}.socket\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User={{.User}}\n"
    "Group={{.User}}\n"
    "WorkingDirectory={{.Dir}}\n"
    "ExecStart={{.Java}} -Xms{{.Xms}}M -Xmx{{.RAM}}M -XX:+UseG1GC -jar server.jar nogui\n"
    "StandardInput=socket\n"
    "StandardOutput=journal\n"
    "StandardError=journal\n"
    "Restart=on-failure\n"
    "RestartSec=10\n"
    "TimeoutStopSec=90\n"
    "SuccessExitStatus=0 143\n"
    "MemoryMax={{.MemMax}}M\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectControlGroups=yes\n"
    "ReadWritePaths={{.Dir}}\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

unitData makeUnitData(const Spec& s, std::string java) {
  unitData d;
  d.Slug = Slug;
  d.Brand = DisplayName;
  d.ID = s.ID;
  d.Unit = unitName(s.ID);
  d.FIFO = fifoPath(s.ID);
  d.User = userName(s.ID);
  d.Dir = serverDir(s.ID);
  d.Java = std::move(java);
  d.RAM = s.RAM;
  d.Xms = std::max<int64_t>(s.RAM / 4, 256);
  d.MemMax = s.RAM + 768;
  return d;
}

namespace {

std::string field(std::string_view name, const unitData& d) {
  if (name == "Slug") return d.Slug;
  if (name == "Brand") return d.Brand;
  if (name == "ID") return d.ID;
  if (name == "Unit") return d.Unit;
  if (name == "FIFO") return d.FIFO;
  if (name == "User") return d.User;
  if (name == "Dir") return d.Dir;
  if (name == "Java") return d.Java;
  if (name == "RAM") return std::to_string(d.RAM);
  if (name == "Xms") return std::to_string(d.Xms);
  if (name == "MemMax") return std::to_string(d.MemMax);
  throw std::logic_error("unit template: unknown field " + std::string(name));
}

// Both built-in templates must render; checked once when the program starts.
const bool kTemplatesChecked = [] {
  unitData probe;
  renderUnit(kSocketTemplate, probe);
  renderUnit(kServiceTemplate, probe);
  return true;
}();

}  // namespace

std::string renderUnit(std::string_view tmpl, const unitData& d) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) throw std::logic_error("unit template: unclosed placeholder");
    std::string_view inner = tmpl.substr(open + 2, close - open - 2);
    if (inner.size() < 2 || inner[0] != '.') throw std::logic_error("unit template: bad placeholder");
    out.append(tmpl.substr(pos, open - pos));
    out += field(inner.substr(1), d);
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace panel::game::agent
