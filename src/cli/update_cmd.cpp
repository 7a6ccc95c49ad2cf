/*
 * The update and inspect subcommands. runUpdate hands the file to update::Install, and runInspect
 * prints the fields that update::Inspect returns, followed by the result of update::Check.
 */
#include <cstdio>

#include "cli/commands.h"
#include "update/install.h"
#include "update/package.h"

namespace panel::cli {

Status runUpdate(const std::string& file) { return update::Install(file); }

Status runInspect(const std::string& file) {
  auto m = update::Inspect(file);
  if (!m) return std::unexpected(m.error());
  std::string out = fmt::format("Paket:     {} {}\nTyp:       {}\nStand:     {}\n", m->Name, m->Version, m->Type, m->Level);
  if (m->Type == "update") out += fmt::format("Benötigt:  Stand {}\n", m->RequiresLevel);
  out += fmt::format("Erstellt:  {}\nSignatur:  gültig\n", m->Created.Strftime("%d.%m.%Y %H:%M"));
  // A failed check is shown only as a hint, and inspect still succeeds with exit status 0.
  if (auto st = update::Check(*m); !st) out += "Hinweis:   " + st.error().text + "\n";
  else out += "Status:    kann installiert werden\n";
  if (!m->Notes.empty()) out += "\n" + m->Notes + "\n";
  std::fputs(out.c_str(), stdout);
  return {};
}

}  // namespace panel::cli
