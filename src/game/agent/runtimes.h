#pragma once
// Java runtimes installed by the panel, side by side under
// <PANEL_OPT>/java/<major>, and the choice of runtime for a server. A runtime
// comes as a .tar.gz of a public distributor for this machine's processor,
// found through the distributor's asset API (base address PANEL_JAVA_URL, so
// mirrors and tests can replace it), checked against its published SHA-256
// and unpacked with the safe unpacker before it is moved into place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs.h"
#include "agent/runner.h"
#include "core/error.h"
#include "core/json.h"
#include "game/agent/records.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

using panel::agent::Machine;

inline constexpr const char* kJavaBaseURL = "https://api.adoptium.net";
// The majors that can be installed.
inline constexpr int kMinRuntime = 8;
inline constexpr int kMaxRuntime = 99;
// Largest unpacked runtime; real ones are 100–200 MB.
inline constexpr uint64_t kMaxRuntimeBytes = 2ull << 30;

std::string javaBaseURL();       // PANEL_JAVA_URL or kJavaBaseURL, trailing "/" cut
// Where the default source publishes its archives; PANEL_JAVA_HOSTS
// (comma-separated host names) replaces it.
inline constexpr const char* kJavaDownloadHosts = "github.com";
// Whether an archive link of the asset list may be fetched: over https from
// the source's own host or one of the download hosts. Plain http only when
// the source itself is set to an http address (a mirror or a test on this
// network), and then from that host alone.
bool allowedRuntimeLink(std::string_view link);
std::string javaArch();          // the distributor's name of this processor ("x64", "aarch64", …)
std::string runtimesRoot();      // <PANEL_OPT>/java
std::string runtimeBin(int major);  // <PANEL_OPT>/java/<major>/bin/java

// The archive the asset API names for one major.
struct RuntimeAsset {
  std::string URL, SHA256, Name, Version;
  uint64_t Size = 0;
};
// The asset-list address for a major on this processor.
std::string assetURL(int major, std::string_view arch);
// Picks from an asset list (the API's JSON answer) the JRE .tar.gz for Linux
// on arch with a SHA-256 and an allowed link. Errors name what was missing.
Result<RuntimeAsset> parseAssets(std::string_view body, std::string_view arch, int major);

// A Java the panel may run servers with.
struct JavaCandidate {
  int major = 0;
  std::string bin;
  bool panel = false;  // installed by the panel (removable)
  bool operator==(const JavaCandidate&) const = default;
};

// The newest Java a version accepts: 11 up to 1.16 (some older servers fail
// on later ones), no limit (0) from 1.17 on and for other version texts.
int maxJava(std::string_view version);
// The runtime a server of version uses: the newest candidate from
// requiredJava(version, stated) up to maxJava(version); a panel runtime wins
// over another of the same major. None when nothing fits.
std::optional<JavaCandidate> pickJava(const std::vector<JavaCandidate>& have, std::string_view version, int stated);
// The major to install when none fits: the oldest long-term release that the
// version accepts (8, 11, 17, 21, 25).
int javaToInstall(std::string_view version, int stated);

// The panel's runtimes and the system's Java, each with its major.
std::vector<JavaCandidate> javaCandidates(Machine& m);

// One runtime as gs.java.list shows it.
struct Runtime {
  int64_t Major = 0;
  std::string Version;
  std::string Path;
  std::string Installed;  // RFC 3339, "" for the system's
  bool System = false;
  std::vector<std::string> UsedBy;  // server IDs whose unit runs it
  template <class V>
  void json(V& v) {
    v("major", Major);
    v("version", Version);
    v("path", Path);
    v("installed", Installed, json::kOmitEmpty);
    v("system", System);
    v("used_by", UsedBy);
  }
};
std::vector<Runtime> listRuntimes(Machine& m);

// The Java executable a server's service unit starts ("" when unreadable).
std::string unitJava(Machine& m, std::string_view id);

// Downloads, checks, unpacks and records the runtime of major; the log and
// progress go to w. Returns its java executable. The archive is unpacked by
// untarSafe; everything else on the machine goes through m.
Result<std::string> installRuntime(Machine& m, int major, panel::agent::Writer& w);

JavaFit fitJava(std::string_view version, int stated, const std::vector<JavaCandidate>& have);
// The refusal when nothing fits.
Error noJava(std::string_view gameName, const JavaFit& f, const std::vector<JavaCandidate>& have);

// The actions; test comes from the registration (agent::OnHost). The
// install job runs on m, which must outlive it.
Result<std::vector<Runtime>> javaListAction(Machine& m, bool test, std::string_view params);
Result<panel::agent::JobStarted> javaInstallAction(Machine& m, bool test, std::string_view params);
Status javaRemoveAction(Machine& m, bool test, std::string_view params);
Result<JavaFit> javaFitAction(Machine& m, bool test, std::string_view params);

}  // namespace panel::game::agent
