// Registered subcommands and the error boundary of Main, in process.
#include "cli/main.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace panel::cli {
namespace {

// Exit status of Main and everything written to stdout and stderr during that call.
struct outcome {
  int status;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Calls Main with args while standard output and error go to files.
outcome callMain(std::vector<std::string> args) {
  // A fresh directory for each call; with PANEL_ETC pointing there, no panel.env is found and no
  // file is applied.
  std::string dir = std::filesystem::temp_directory_path() / "cli_main_test.XXXXXX";
  ::mkdtemp(dir.data());
  ::setenv("PANEL_ETC", dir.c_str(), 1);  // no panel.env there
  // Main skips argv[0], so a program name is prepended and args hold only the subcommand words.
  args.insert(args.begin(), "redazedivu");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Flushing before the swap keeps earlier buffered output out of the files, and flushing after
  // Main keeps its output in them.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of the real descriptors 1 and 2, restored afterwards so the test runner's own output
  // reaches the terminal again.
  int saved[2] = {::dup(1), ::dup(2)};
  FILE* out = std::fopen((dir + "/out").c_str(), "w");
  FILE* err = std::fopen((dir + "/err").c_str(), "w");
  ::dup2(fileno(out), 1);
  ::dup2(fileno(err), 2);
  int status = Main(static_cast<int>(args.size()), argv.data(), Product{});
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved[0], 1);
  ::dup2(saved[1], 2);
  ::close(saved[0]);
  ::close(saved[1]);
  std::fclose(out);
  std::fclose(err);
  // Read only after fclose, so every byte has reached the files.
  outcome o{status, slurp(dir + "/out"), slurp(dir + "/err")};
  std::filesystem::remove_all(dir);
  return o;
}

TEST(CliMain, RegisteredCommandsAreListedAndRun) {
  std::vector<std::string> got;
  RegisterCommand("sichern", {"Sicherung anlegen", [&](const std::vector<std::string>& a) -> Status {
                                got = a;
                                return {};
                              }});
  RegisterCommand("kaputt", {"schlägt fehl", [](const std::vector<std::string>&) -> Status {
                               return Fail("geht nicht");
                             }});
  RegisterCommand("wirft", {"wirft", [](const std::vector<std::string>&) -> Status {
                              throw std::runtime_error("boom");
                            }});

  // "b c" arrives as one word, since arguments pass through as separate strings and are never
  // split again.
  auto o = callMain({"sichern", "a", "b c"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(o.out, "");

  o = callMain({"kaputt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Fehler: geht nicht\n");

  // A thrown exception is caught in Main and reported like a failed Status, with status 1.
  o = callMain({"wirft"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Fehler: interner Fehler: boom\n");

  // No arguments prints usage and exits 2; built-ins come first, then registered commands in name
  // order, so "kaputt" follows "version" at the same column.
  o = callMain({});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.out.find("  redazedivu version                       Version anzeigen\n"
                       "  redazedivu kaputt                        schlägt fehl\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  redazedivu sichern                       Sicherung anlegen\n"), std::string::npos);

  // Built-in names are not taken over by a registered command.
  RegisterCommand("version", {"anders", [&](const std::vector<std::string>&) -> Status { return Fail("nein"); }});
  o = callMain({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Velmora Zuva 0.10.2 (Stand 17)\n");
}

}  // namespace
}  // namespace panel::cli
