/*
 * Runs one subcommand from the command line. Main loads the environment file and has the agent,
 * system and update layers register themselves. It then calls dispatch, which tries the built-in
 * names first and only then the map that RegisterCommand fills. A failed Status becomes a
 * "Fehler:" line on stderr and exit 1; the kUsage sentinel prints the usage text and exits 2; any
 * exception is caught at the same boundary and also exits 1. Registrations must come before Main,
 * since the usage list and dispatch both read that one map.
 */
#include "cli/main.h"

#include <cstdio>
#include <exception>
#include <map>

#include "agent/server.h"
#include "cli/commands.h"
#include "core/envfile.h"
#include "core/identity.h"
#include "system/register.h"
#include "update/actions.h"
#include "web/serve.h"

namespace panel::cli {

namespace {

// Extra subcommands of the product layer, filled before Main runs.
std::map<std::string, Command>& commands() {
  // A function-local static is built on first use, so a registration made while another file is
  // still being statically initialised finds the map ready; std::map also lists the extra commands
  // sorted by name.
  static std::map<std::string, Command> m;
  return m;
}

// Pads s on the right to width characters (UTF-8 sequences count once).
std::string padRight(const std::string& s, size_t width) {
  size_t chars = 0;
  // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so "prüfen" counts as 6
  // characters though it is 7 bytes; a string already at or past width comes back unchanged.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

void printUsage() {
  // Only for display: dispatch matches these names on its own, so a new built-in must be added in
  // both places.
  static const char* const kBuiltins[][2] = {
      {"serve", "Web-Panel starten"},
      {"agent", "Root-Agent starten"},
      {"update <datei.zip>", "Update oder Vollpaket einspielen"},
      {"inspect <datei.zip>", "Paket prüfen und anzeigen"},
      {"admin passwd <name> [pass]", "Login anlegen / Passwort setzen"},
      {"version", "Version anzeigen"},
  };
  std::string out = VersionLine() + "\n\nBefehle:\n";
  // Built-ins are padded to 30, registered names to 29 plus a space, so both help columns start at
  // the same offset.
  for (const auto& b : kBuiltins) out += std::string("  ") + Slug + " " + padRight(b[0], 30) + b[1] + "\n";
  for (const auto& [name, c] : commands())
    out += std::string("  ") + Slug + " " + padRight(name, 29) + " " + c.Help + "\n";
  std::fputs(out.c_str(), stdout);
}

// Cannot clash with a real result, since dispatch returns only 0 or this value on success; Main
// turns it into exit status 2.
constexpr int kUsage = -1;

// Runs the subcommand; kUsage asks for the usage text and status 2.
Result<int> dispatch(const std::vector<std::string>& args, const Product& product) {
  // args is never empty here, because Main sends an empty list straight to kUsage.
  const std::string& cmd = args[0];
  if (cmd == "serve") {
    if (auto st = web::Serve(product); !st) return std::unexpected(st.error());
    return 0;
  }
  if (cmd == "agent") {
    if (auto st = agent::Serve(); !st) return std::unexpected(st.error());
    return 0;
  }
  // Both need exactly one file, so a missing or extra word shows usage rather than an error.
  if (cmd == "update" || cmd == "inspect") {
    if (args.size() != 2) return kUsage;
    auto st = cmd == "update" ? runUpdate(args[1]) : runInspect(args[1]);
    if (!st) return std::unexpected(st.error());
    return 0;
  }
  if (cmd == "admin") {
    // adminPasswd gets only the words after "passwd", at least the name.
    if (args.size() < 3 || args[1] != "passwd") return kUsage;
    if (auto st = adminPasswd({args.begin() + 2, args.end()}); !st) return std::unexpected(st.error());
    return 0;
  }
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    std::fputs((VersionLine() + "\n").c_str(), stdout);
    return 0;
  }
  // Reached only after every built-in, so a registered name equal to a built-in never runs; an
  // entry without Run counts as unknown.
  auto it = commands().find(cmd);
  if (it == commands().end() || !it->second.Run) return kUsage;
  if (auto st = it->second.Run({args.begin() + 1, args.end()}); !st) return std::unexpected(st.error());
  return 0;
}

void printError(const std::string& text) {
  // Flushing stdout first puts earlier output before the error line when both streams share a
  // terminal or file.
  std::fflush(stdout);
  std::fputs(("Fehler: " + text + "\n").c_str(), stderr);
}

}  // namespace

void RegisterCommand(const std::string& name, Command c) { commands()[name] = std::move(c); }

int Main(int argc, char** argv, const Product& product) {
  try {
    // Only the real environment's PANEL_ETC locates the file.
    LoadEnvFile(EnvFilePath());
    // Runs after the environment file is applied, and on every call, even for version or usage.
    agent::RegisterCore();
    system::Register();
    update::Register();

    // Drops the program name; with argc 0 the range is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Result<int> r = args.empty() ? Result<int>(kUsage) : dispatch(args, product);
    if (!r) {
      printError(r.error().text);
      return 1;
    }
    if (*r == kUsage) {
      printUsage();
      std::fflush(stdout);
      return 2;
    }
    std::fflush(stdout);
    return *r;
  } catch (const std::exception& e) {
    printError(std::string("interner Fehler: ") + e.what());
  } catch (...) {
    printError("interner Fehler: unbekannte Ausnahme");
  }
  return 1;
}

}  // namespace panel::cli
