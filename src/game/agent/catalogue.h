#pragma once
// The server software catalogue: which versions exist, and where the file of
// one version is and what its checksum is. Two outside services answer:
// the Paper download service and Mojang's version manifest. Their base
// addresses are built in and may be replaced by PANEL_PAPER_URL and
// PANEL_MOJANG_URL (plain http allowed, for local mirrors and tests).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace panel::game::agent {

inline constexpr const char* kPaperBaseURL = "https://fill.papermc.io";
inline constexpr const char* kMojangBaseURL = "https://piston-meta.mojang.com";
// Time limit of one catalogue request, request and answer together.
inline constexpr long kCatalogueTimeoutMs = 60'000;
// Bytes of a catalogue answer that are read; the rest is dropped.
inline constexpr size_t kCatalogueMaxBytes = 8u << 20;
// Entries of a version list handed to the web panel.
inline constexpr size_t kMaxVersions = 40;

// Base addresses in use (environment override, trailing "/" cut).
std::string paperBaseURL();
std::string mojangBaseURL();

// Where the server file of one version is.
struct Download {
  std::string Version;  // the version actually chosen ("latest" resolved)
  std::string URL;
  std::string SHA256;  // lower-case hex or empty
  std::string SHA1;    // lower-case hex or empty
  int Java = 0;        // Java major version the catalogue says it needs, 0 if unstated
};

// One catalogue request: GET url, answer decoded as JSON into *out.
// Errors: "Download-Server nicht erreichbar: ..." (no answer),
// "<url> antwortet mit <status>" (status other than 200), the decoder's text.
Status getJSON(const std::string& url, json::Value* out);

Result<std::vector<std::string>> paperVersions();
Result<Download> paperBuild(std::string_view version);
Result<Download> paperDownload(std::string_view version);
Result<std::vector<std::string>> vanillaVersions();
Result<Download> vanillaDownload(std::string_view version);

// Version list of a game, cut to kMaxVersions.
Result<std::vector<std::string>> versions(std::string_view game);
// Download of one version of a game.
Result<Download> resolveDownload(std::string_view game, std::string_view version);

// What test mode answers instead, asking nobody: a fixed version list, and a
// placeholder download of version ("latest" the newest of that list).
std::vector<std::string> SampleVersions();
Download SampleDownload(std::string_view version);

// Handler of gs.versions: params {"game": ...}.
Result<std::vector<std::string>> versionsAction(bool test, std::string_view params);

}  // namespace panel::game::agent
