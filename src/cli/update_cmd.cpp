#include "cli/commands.h"

namespace panel::cli {

namespace {
constexpr const char* kNoPackages = "Update-Pakete werden von diesem Build noch nicht unterstützt";
}

Status runUpdate(const std::string&) { return Fail(kNoPackages); }
Status runInspect(const std::string&) { return Fail(kNoPackages); }

}  // namespace panel::cli
