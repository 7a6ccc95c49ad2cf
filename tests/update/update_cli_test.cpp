// The inspect subcommand through built executables: a test build that trusts
// the throw-away key made at build time, and the default build without a key.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Status stays -1 when the spawn fails or the child does not exit normally; out and err hold the
// captured stream files.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Yields an empty string when the file cannot be opened.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class InspectCLI : public ::testing::Test {
 protected:
  // Each test gets its own folder; its etc subfolder becomes the child's configuration folder in
  // run.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "update_cli.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "etc");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs exe with args; PANEL_ variables of this process are left out and
  // the configuration folder is an empty one.
  Outcome run(const std::string& exe, std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("PANEL_")) env.push_back(*e);
    // Points the child at the empty etc folder, so no configuration of the host machine reaches
    // the executable under test.
    env.push_back("PANEL_ETC=" + (dir_ / "etc").string());
    args.insert(args.begin(), exe);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Both streams go to files in dir_ that each run truncates, so they only ever hold the latest
    // run's output.
    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Outcome o;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
      int st = 0;
      waitpid(pid, &st, 0);
      // A child killed by a signal also reports -1.
      o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }

  // Packs a folder with one executable into a package signed with the test key.
  std::string pack(const std::string& name, std::vector<std::string> opts) {
    fs::create_directories(dir_ / "in" / "bin");
    std::ofstream(dir_ / "in" / "bin" / "redazedivu-amd64") << "new";
    std::string zip = (dir_ / name).string();
    // The fixed creation time keeps the "Erstellt" line of the expected inspect output the same on
    // every run.
    opts.insert(opts.begin(), {"build", "--key", TESTKEY_PEM, "--created", "2025-03-05T14:07:12+01:00"});
    opts.push_back((dir_ / "in").string());
    opts.push_back(zip);
    Outcome o = run(PACK_EXE, opts);
    // EXPECT rather than ASSERT, so the test goes on with the package path even when packing
    // failed.
    EXPECT_EQ(o.status, 0) << o.err;
    return zip;
  }

  fs::path dir_;
};

TEST_F(InspectCLI, InstallableUpdate) {
  // An update package one level above the test build; the notes appear after a blank line at the
  // end of the output.
  auto zip = pack("u18.zip", {"--type", "update", "--version", "0.10.3", "--level", "18", "--notes", "Neu:\n- schneller"});
  Outcome o = run(TEST_EXE17, {"inspect", zip});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Paket:     redazedivu 0.10.3\n"
            "Typ:       update\n"
            "Stand:     18\n"
            "Benötigt:  Stand 17\n"
            "Erstellt:  05.03.2025 14:07\n"
            "Signatur:  gültig\n"
            "Status:    kann installiert werden\n"
            "\n"
            "Neu:\n- schneller\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(InspectCLI, InstalledLevelIsAHintAndStatusZero) {
  // A full package at the build's own level: the output shows a "Hinweis" line where an update
  // shows "Status", and the exit status is still 0.
  auto zip = pack("f17.zip", {"--type", "full", "--version", "0.10.2", "--level", "17"});
  Outcome o = run(TEST_EXE17, {"inspect", zip});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Paket:     redazedivu 0.10.2\n"
            "Typ:       full\n"
            "Stand:     17\n"
            "Erstellt:  05.03.2025 14:07\n"
            "Signatur:  gültig\n"
            "Hinweis:   Stand 17 (Version 0.10.2) ist bereits installiert\n");
}

TEST_F(InspectCLI, RefusedPackages) {
  auto zip = pack("u18.zip", {"--type", "update", "--version", "0.10.3", "--level", "18"});
  // The default build carries no key and refuses every package.
  Outcome o = run(PANEL_EXE, {"inspect", zip});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Fehler: in diesem Build ist kein Update-Schlüssel hinterlegt\n");

  // A file that is not an archive at all; the test build refuses it with status 1.
  std::ofstream(dir_ / "junk.zip") << "no archive";
  o = run(TEST_EXE17, {"inspect", (dir_ / "junk.zip").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Fehler: keine gültige ZIP-Datei\n");

  // A missing package argument is a usage error with status 2, unlike the status 1 of a refused
  // package.
  o = run(TEST_EXE17, {"inspect"});
  EXPECT_EQ(o.status, 2);
}

}  // namespace
