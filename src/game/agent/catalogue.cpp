#include "game/agent/catalogue.h"

namespace panel::game::agent {
std::string paperBaseURL() { return kPaperBaseURL; }
std::string mojangBaseURL() { return kMojangBaseURL; }
std::string userAgent() { return ""; }
Status getJSON(const std::string&, json::Value*) { return Fail("nicht verfügbar"); }
Result<std::vector<std::string>> paperVersions() { return Fail("nicht verfügbar"); }
Result<Download> paperBuild(std::string_view) { return Fail("nicht verfügbar"); }
Result<Download> paperDownload(std::string_view) { return Fail("nicht verfügbar"); }
Result<std::vector<std::string>> vanillaVersions() { return Fail("nicht verfügbar"); }
Result<Download> vanillaDownload(std::string_view) { return Fail("nicht verfügbar"); }
Result<std::vector<std::string>> versions(std::string_view) { return Fail("nicht verfügbar"); }
Result<Download> resolve(std::string_view, std::string_view) { return Fail("nicht verfügbar"); }
Result<std::vector<std::string>> versionsAction(std::string_view) { return Fail("nicht verfügbar"); }
}  // namespace panel::game::agent
