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

}  // namespace panel::cli
