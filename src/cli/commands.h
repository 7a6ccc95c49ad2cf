#pragma once
// The built-in subcommands behind the dispatcher of main.cpp.
#include <string>
#include <vector>

#include "core/error.h"

namespace panel::cli {

// admin passwd <name> [pass]: args are the words after "passwd".
Status adminPasswd(const std::vector<std::string>& args);

// update <datei.zip> and inspect <datei.zip>.
Status runUpdate(const std::string& file);
Status runInspect(const std::string& file);

// Runs a program found on PATH with argv (argv[0] is its name), no shell,
// standard input and output on /dev/null and no other descriptor inherited.
// Returns its exit status (128 + signal number when a signal ended it), or an
// error when it could not be started.
Result<int> runProgram(const std::vector<std::string>& argv);

}  // namespace panel::cli
