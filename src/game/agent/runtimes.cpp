// Java runtimes: the asset lookup, the install job, the listing with the
// servers that use each runtime, and the choice of runtime for a version.
#include "game/agent/runtimes.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "agent/machine.h"
#include "agent/registry.h"
#include "core/goutil.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "game/agent/catalogue.h"
#include "game/agent/fetch.h"
#include "game/agent/java.h"
#include "game/agent/spec.h"
#include "game/agent/tarball.h"
#include "net/download.h"
#include "net/http.h"

namespace panel::game::agent {
namespace {

// The long-term-support majors in ascending order. javaToInstall picks the first one that meets a
// version's need and maximum.
constexpr int kLTS[] = {8, 11, 17, 21, 25};
// The record the install leaves in each runtime's folder.
constexpr const char* kRecordName = "runtime.json";
// The cap on how much of a service unit unitJava scans for its ExecStart line.
constexpr size_t kMaxUnitBytes = 64 * 1024;

// Only one install at a time: they share the download and unpack names.
std::mutex installMu;

// This struct and the ones after it mirror the JSON of the Java source's asset list. Only the
// fields that parseAssets checks or copies are read.
struct assetPackage {
  std::string Link, Checksum, Name;
  int64_t Size = 0;
  template <class V>
  void json(V& v) {
    v("link", Link);
    v("checksum", Checksum);
    v("name", Name);
    v("size", Size);
  }
};
struct assetBinary {
  std::string Architecture, ImageType, OS;
  assetPackage Package;
  template <class V>
  void json(V& v) {
    v("architecture", Architecture);
    v("image_type", ImageType);
    v("os", OS);
    v("package", Package);
  }
};
struct assetVersion {
  std::string OpenJDKVersion, Semver;
  template <class V>
  void json(V& v) {
    v("openjdk_version", OpenJDKVersion);
    v("semver", Semver);
  }
};
// One entry of the asset list. parseAssets takes the first entry whose binary fits the platform
// and passes its checks.
struct asset {
  assetBinary Binary;
  assetVersion Version;
  std::string ReleaseName;
  template <class V>
  void json(V& v) {
    v("binary", Binary);
    v("version", Version);
    v("release_name", ReleaseName);
  }
};

// The contents of runtime.json. A folder counts as panel-installed, in listRuntimes and
// javaRemoveAction, only when readRecord succeeds on it.
struct record {
  int64_t Major = 0;
  std::string Version, SHA256, Source;
  Time Installed;
  template <class V>
  void json(V& v) {
    v("major", Major);
    v("version", Version);
    v("sha256", SHA256);
    v("source", Source);
    v("installed", Installed);
  }
};


// A checksum must be exactly 64 lowercase hex digits, the text form of a SHA-256 digest; uppercase
// is refused.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The major of a folder name under the runtimes root, 0 for anything else.
int majorOfName(std::string_view n) {
  int v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // The round trip through to_string refuses leading zeros, signs and trailing text. So "017" and
  // "17x" give 0, while "17" gives 17 when it lies within kMinRuntime..kMaxRuntime.
  if (ec != std::errc() || p != n.data() + n.size() || std::to_string(v) != n) return 0;
  return v >= kMinRuntime && v <= kMaxRuntime ? v : 0;
}

// Returns nullopt when the file is missing or is not valid record JSON.
std::optional<record> readRecord(Machine& m, const std::string& dir) {
  auto text = m.ReadFile(dir + "/" + kRecordName);
  if (!text) return std::nullopt;
  record r;
  if (!json::Unmarshal(*text, r)) return std::nullopt;
  return r;
}

// A regular file with an execute bit at p, links followed.
bool isExecutable(Machine& m, const std::string& p) {
  // Resolving first means a link is judged by the file it points to, and a dangling link gives
  // false.
  auto real = m.RealPath(p);
  if (!real) return false;
  auto fi = m.Stat(*real);
  // Mask 0111 accepts an execute bit for owner, group or others.
  return fi && fi->regular && (fi->mode & 0111);
}

// The system's Java: "java" on the absolute entries of the search path,
// else /usr/bin/java when it exists.
std::string systemJava(Machine& m) {
  // Empty and relative PATH entries are skipped. Candidates under the runtimes root are skipped as
  // well, so a panel runtime is never reported as the system Java.
  for (const auto& d : go::Split(paths::Getenv("PATH"), ":")) {
    if (d.empty() || d[0] != '/') continue;
    std::string cand = go::JoinPath({d, "java"});
    if (cand.starts_with(runtimesRoot() + "/")) continue;
    if (isExecutable(m, cand)) return cand;
  }
  return isExecutable(m, "/usr/bin/java") ? "/usr/bin/java" : "";
}

// The major of a Java executable: from the "release" file of its home when
// there is one (no JVM start needed), else from "java -version".
int probeMajor(Machine& m, const std::string& bin) {
  if (auto real = m.RealPath(bin)) {
    // The home is two folders up from the resolved executable (home/bin/java). Its release file
    // holds a line such as JAVA_VERSION="17.0.2".
    if (auto text = m.ReadFile(go::JoinPath({go::Dir(go::Dir(*real)), "release"}))) {
      for (const auto& line : go::Split(*text, "\n")) {
        if (!line.starts_with("JAVA_VERSION=")) continue;
        // The value is passed to parseJavaVersion as "version <value>". A result of 0 or less
        // moves on to the next line and finally to running java.
        int major = parseJavaVersion("version " + line.substr(13));
        if (major > 0) return major;
      }
    }
  }
  // Starting the JVM is the fallback, and a failed probe gives 0.
  auto major = javaMajor(m, bin);
  return major ? *major : 0;
}

std::vector<std::string> serverIDs(Machine& m) {
  std::vector<std::string> ids;
  // A missing servers root gives an empty list, and names that fail ValidID are dropped.
  for (auto& n : m.ListDir(serversRoot()).value_or(std::vector<std::string>{})) {
    if (ValidID(n)) ids.push_back(std::move(n));
  }
  return ids;
}

// The job of gs.java.install in test mode: its log, nothing installed.
std::string testInstall(int major, panel::agent::Writer& w) {
  const std::string arch = javaArch();
  w.Write(fmt::format("Java {} für {} wird gesucht \u2026\n", major, arch));
  w.Write("[test] frage " + assetURL(major, arch) + "\n[test] Java " + std::to_string(major) + " installiert\n");
  return runtimeBin(major);
}

}  // namespace

// PANEL_JAVA_URL overrides the built-in source. Trailing slashes are removed so the paths appended
// later join with a single slash.
std::string javaBaseURL() {
  std::string v = paths::Getenv("PANEL_JAVA_URL");
  if (v.empty()) v = kJavaBaseURL;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// An http link is allowed only when the source itself is http and on the same host. An https link
// may come from the source host or from the comma-separated PANEL_JAVA_HOSTS list, or the built-in
// list when that is unset. Any other scheme, an unparsable link or an empty host is refused.
bool allowedRuntimeLink(std::string_view link) {
  std::string scheme, host, sourceScheme, sourceHost;
  if (!net::SchemeAndHost(std::string(link), &scheme, &host) || host.empty() ||
      !net::SchemeAndHost(javaBaseURL(), &sourceScheme, &sourceHost)) {
    return false;
  }
  if (scheme == "http") return sourceScheme == "http" && host == sourceHost;
  if (scheme != "https") return false;
  if (host == sourceHost) return true;
  std::string list = paths::Getenv("PANEL_JAVA_HOSTS");
  if (list.empty()) list = kJavaDownloadHosts;
  for (const auto& h : go::Split(list, ",")) {
    // List entries are trimmed and lowercased before comparing, while the link's host is compared
    // as parsed.
    if (std::string want = go::ToLower(go::TrimSpace(h)); !want.empty() && want == host) return true;
  }
  return false;
}

// Maps the kernel's machine name to the word the asset query uses, e.g. x86_64 to x64. An unknown
// name passes through unchanged, and a failed uname gives an empty string.
std::string javaArch() {
  utsname u{};
  std::string m = ::uname(&u) == 0 ? u.machine : "";
  if (m == "x86_64" || m == "amd64") return "x64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  if (m.starts_with("armv7") || m.starts_with("armv6")) return "arm";
  if (m == "ppc64le") return "ppc64le";
  if (m == "s390x") return "s390x";
  if (m == "riscv64") return "riscv64";
  return m;
}

std::string runtimesRoot() { return go::JoinPath({paths::Opt(), "java"}); }
// Each major has its own folder, so runtimeBin(17) is <root>/17/bin/java.
std::string runtimeBin(int major) { return go::JoinPath({runtimesRoot(), std::to_string(major), "bin", "java"}); }

// Asks the source for the latest Linux JRE build of one major on the given architecture.
std::string assetURL(int major, std::string_view arch) {
  return fmt::format("{}/v3/assets/latest/{}/hotspot?architecture={}&image_type=jre&os=linux&vendor=eclipse",
                     javaBaseURL(), major, arch);
}

Result<RuntimeAsset> parseAssets(std::string_view body, std::string_view arch, int major) {
  std::vector<asset> list;
  if (auto st = json::Unmarshal(body, list); !st) return Fail("unerwartete Antwort der Java-Quelle: " + st.error().text);
  // The first entry passing every check wins: Linux, the exact architecture, a JRE, a .tar.gz
  // package, a well-formed checksum and an allowed link. An entry failing any check is skipped.
  for (const auto& a : list) {
    const auto& b = a.Binary;
    if (b.OS != "linux" || b.Architecture != arch || b.ImageType != "jre") continue;
    const auto& p = b.Package;
    if (!p.Name.ends_with(".tar.gz") || !lowerHex64(p.Checksum)) continue;
    if (!allowedRuntimeLink(p.Link)) continue;
    RuntimeAsset out;
    out.URL = p.Link;
    out.SHA256 = p.Checksum;
    out.Name = p.Name;
    // A missing or non-positive size becomes 0.
    out.Size = p.Size > 0 ? static_cast<uint64_t>(p.Size) : 0;
    // openjdk_version is used when present, otherwise release_name.
    out.Version = !a.Version.OpenJDKVersion.empty() ? a.Version.OpenJDKVersion : a.ReleaseName;
    return out;
  }
  return Failf(ErrorKind::NotFound, "Die Java-Quelle bietet kein Java {} für Linux auf {} an", major, arch);
}

int maxJava(std::string_view version) {
  std::vector<std::string> parts = go::Split(version, ".");
  if (parts.size() < 2 || parts[0] != "1") return 0;
  int minor = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), minor);
  if (ec != std::errc() || p != parts[1].data() + parts[1].size()) return 0;
  return minor <= 16 ? 11 : 0;
}

// need and max bound the acceptable majors, and candidates with a major of 0 or less are skipped.
// Among the rest the highest major wins, and on a tie a panel runtime beats a system one. E.g.
// need 17 with 17 (system), 21 (system) and 21 (panel) picks the panel 21.
std::optional<JavaCandidate> pickJava(const std::vector<JavaCandidate>& have, std::string_view version, int stated) {
  const int need = requiredJava(version, stated), max = maxJava(version);
  std::optional<JavaCandidate> best;
  for (const auto& c : have) {
    if (c.major <= 0 || c.major < need || (max > 0 && c.major > max)) continue;
    if (!best || c.major > best->major || (c.major == best->major && c.panel && !best->panel)) best = c;
  }
  return best;
}

// With no requirement, 21 is chosen. Otherwise the lowest LTS within need..max is chosen, and the
// need itself when no LTS fits. E.g. need 16 with no cap gives 17, and need 8 with cap 11 gives 8.
int javaToInstall(std::string_view version, int stated) {
  const int need = requiredJava(version, stated), max = maxJava(version);
  if (need == 0) return 21;
  for (int m : kLTS) {
    if (m >= need && (max == 0 || m <= max)) return m;
  }
  return need;
}

std::vector<JavaCandidate> javaCandidates(Machine& m) {
  std::vector<JavaCandidate> out;
  // Listed runtimes are marked as panel runtimes unless they are the system Java. pickJava uses
  // this mark to break ties.
  for (const auto& r : listRuntimes(m)) out.push_back({static_cast<int>(r.Major), r.Path, !r.System});
  // The single runtime the panel looked for before runtimes were kept side by side.
  std::string legacy = go::JoinPath({runtimesRoot(), "bin", "java"});
  if (isExecutable(m, legacy)) {
    // The legacy runtime is offered only when its major can be probed, and it is marked non-panel.
    if (int major = probeMajor(m, legacy); major > 0) out.push_back({major, legacy, false});
  }
  return out;
}

std::vector<Runtime> listRuntimes(Machine& m) {
  // Maps each ExecStart executable to the servers that use it, so each runtime can list its users
  // by its bin path.
  std::map<std::string, std::vector<std::string>> users;
  for (const auto& id : serverIDs(m)) {
    std::string j = unitJava(m, id);
    if (!j.empty()) users[j].push_back(id);
  }
  std::vector<Runtime> out;
  for (const auto& name : m.ListDir(runtimesRoot()).value_or(std::vector<std::string>{})) {
    int major = majorOfName(name);
    const std::string dir = runtimesRoot() + "/" + name;
    auto fi = m.Stat(dir);
    // Only folders named by a valid major count; a symbolic link is skipped even when its name is
    // valid.
    if (major == 0 || !fi || fi->link) continue;
    auto rec = readRecord(m, dir);
    std::string bin = runtimeBin(major);
    // A folder without a readable record or an executable bin/java is not listed.
    if (!rec || !isExecutable(m, bin)) continue;
    out.push_back({major, rec->Version, bin, rec->Installed.Format(), false, users[bin]});
  }
  // Panel runtimes are sorted newest major first. The system Java, when found and its major known,
  // is appended last with its major as its version text.
  std::sort(out.begin(), out.end(), [](const Runtime& a, const Runtime& b) { return a.Major > b.Major; });
  if (std::string sys = systemJava(m); !sys.empty()) {
    if (int major = probeMajor(m, sys); major > 0) {
      out.push_back({major, std::to_string(major), sys, "", true, users[sys]});
    }
  }
  return out;
}

std::string unitJava(Machine& m, std::string_view id) {
  auto text = m.ReadFile(serviceUnitFile(id));
  if (!text) return "";
  // Only the first 64 KiB count; the agent wrote the unit, but an
  // administrator may have edited it.
  size_t read = 0;
  for (const auto& line : go::Split(*text, "\n")) {
    // The count adds one byte per line for the split-off line feed. The line that crosses the
    // limit is not examined, and only the first ExecStart line is used.
    if ((read += line.size() + 1) > kMaxUnitBytes) break;
    if (!line.starts_with("ExecStart=")) continue;
    // The executable is the text after ExecStart= up to the first space, e.g.
    // "ExecStart=/x/bin/java -jar s.jar" gives /x/bin/java.
    std::string_view cmd = std::string_view(line).substr(10);
    return std::string(cmd.substr(0, cmd.find(' ')));
  }
  return "";
}

Result<std::string> installRuntime(Machine& m, int major, panel::agent::Writer& w) {
  std::lock_guard<std::mutex> lock(installMu);
  const std::string arch = javaArch();
  const std::string url = assetURL(major, arch);
  w.Write(fmt::format("Java {} für {} wird gesucht \u2026\n", major, arch));
  // This check runs under installMu, so two jobs for the same major cannot both install it.
  if (isExecutable(m, runtimeBin(major))) return Failf("Java {} ist schon installiert", major);
  auto reply = net::Get(url);
  if (!reply) return Fail("Java-Quelle nicht erreichbar: " + reply.error().text);
  // Any status other than 200 fails as Unavailable before the body is parsed.
  if (reply->status != 200) return Failf(ErrorKind::Unavailable, "Java-Quelle antwortet mit {}", reply->status);
  auto a = parseAssets(reply->body, arch, major);
  if (!a) return std::unexpected(a.error());
  w.Write(fmt::format("Gefunden: {} ({})\n", a->Version, a->Name));

  const std::string root = runtimesRoot();
  (void)m.MkdirAll(root, 0755);
  (void)m.Chmod(root, 0755);
  // The download and unpack names depend only on the major, which is why installs are serialised
  // on installMu.
  const std::string archive = root + "/.download-" + std::to_string(major) + ".tar.gz";
  const std::string unpack = root + "/.unpack-" + std::to_string(major);
  // The guard removes the archive and the unpack folder on every return, success included. By the
  // time of success, the home has already been renamed away.
  struct cleanup {
    Machine& m;
    std::string a, u;
    ~cleanup() {
      (void)m.Remove(a);
      (void)m.RemoveAll(u);
    }
  } clean{m, archive, unpack};
  (void)m.RemoveAll(unpack);

  net::DownloadOptions o;
  o.sha256 = a->SHA256;
  o.max_bytes = kMaxRuntimeBytes;
  o.log = [&w](std::string_view line) { w.Write(line); };
  // The download fills 0..80 of the progress bar, unpacking is 85 and the end is 100; an unknown
  // total passes -1. E.g. 50 of 200 MB gives 20.
  o.progress = [&w](uint64_t done, uint64_t total) {
    w.Progress(total ? static_cast<int>(done * 80 / total) : -1,
               fmt::format("{:.1f} von {:.1f} MB geladen", done / 1e6, total / 1e6));
  };
  // The asset's checksum and the size cap are passed along with the download.
  if (auto st = net::Download(a->URL, archive, o); !st) return std::unexpected(st.error());

  w.Write("Wird entpackt \u2026\n");
  w.Progress(85, "wird entpackt");
  if (auto st = m.MkdirAll(unpack, 0755); !st) return std::unexpected(st.error());
  UntarOptions uo;
  uo.limit = kMaxRuntimeBytes;
  uo.tooBig = "Java-Archiv ist entpackt größer als 2 GB";
  // Execute bits are kept so that bin/java can run from the unpacked tree.
  uo.keepExec = true;
  auto n = untarSafe(archive, unpack, uo);
  if (!n) return Fail("Java entpacken: " + n.error().text);

  // The archive holds one folder (the runtime's home) or the home itself.
  std::string home = unpack;
  // A home at the top of the archive is used as it is. Otherwise the archive must hold exactly one
  // entry, and that entry must have an executable bin/java.
  if (!isExecutable(m, unpack + "/bin/java")) {
    auto names = m.ListDir(unpack).value_or(std::vector<std::string>{});
    if (names.size() != 1 || !isExecutable(m, unpack + "/" + names[0] + "/bin/java")) {
      return Fail("Java-Archiv enthält kein bin/java");
    }
    home = unpack + "/" + names[0];
  }
  // Nothing of the download runs as root, not even its version probe.
  auto have = javaMajorUnprivileged(m, home + "/bin/java");
  if (!have) return Fail("Das geladene Java lässt sich nicht starten: " + have.error().text);
  // The probed major must match the major requested, not just what the asset listing claimed.
  if (*have != major) return Failf("Das geladene Archiv enthält Java {}, nicht Java {}", *have, major);

  // The record is written before the move, so a folder that appears under a major's name already
  // has its runtime.json.
  record rec{major, a->Version, a->SHA256, a->URL, Time::Now()};
  if (auto st = m.WriteFile(home + "/" + kRecordName, json::MarshalIndent(rec) + "\n", 0644); !st) {
    return std::unexpected(st.error());
  }
  (void)m.Chmod(home, 0755);
  const std::string final = root + "/" + std::to_string(major);
  // The rename is the last step. Until then listRuntimes ignores the half-installed runtime,
  // because majorOfName gives 0 for the dot-prefixed names.
  if (auto st = m.Rename(home, final); !st) return std::unexpected(st.error());
  w.Progress(100, "");
  w.Write(fmt::format("Java {} ({}) installiert unter {}\n", major, a->Version, final));
  return runtimeBin(major);
}

// Either a usable Java is named (Java and Major) or the major to install is set in Install. Need
// and Max are filled in both cases.
JavaFit fitJava(std::string_view version, int stated, const std::vector<JavaCandidate>& have) {
  JavaFit f;
  f.Version = std::string(version);
  f.Need = requiredJava(version, stated);
  f.Max = maxJava(version);
  if (auto p = pickJava(have, version, stated)) {
    f.Java = p->bin;
    f.Major = p->major;
  } else {
    f.Install = javaToInstall(version, stated);
  }
  return f;
}

// Names the newest Java found, whether or not it fits, so the message shows what is installed next
// to what is needed.
Error noJava(std::string_view gameName, const JavaFit& f, const std::vector<JavaCandidate>& have) {
  const JavaCandidate* newest = nullptr;
  for (const auto& c : have) {
    if (!newest || c.major > newest->major) newest = &c;
  }
  // With a cap the range reads "Java need bis max", e.g. Java 8 bis 11.
  std::string range = f.Max > 0 ? fmt::format("Java {} bis {}", f.Need, f.Max) : fmt::format("Java {}", f.Need);
  std::string found = newest ? fmt::format("gefunden wurde Java {} ({})", newest->major, newest->bin)
                             : "es ist kein Java installiert";
  return Error{fmt::format("{} {} braucht {}, {}. Java {} lässt sich im Panel unter \u201eJava\u201c installieren "
                           "oder beim Erstellen gleich mit.",
                           gameName, f.Version, range, found, f.Install)};
}

// Test mode returns fixed sample runtimes without touching the machine.
Result<std::vector<Runtime>> javaListAction(Machine& m, bool test, std::string_view) {
  if (test) {
    return std::vector<Runtime>{{21, "21.0.5+11", runtimeBin(21), "2026-01-05T10:00:00Z", false, {}},
                                {17, "17.0.13", "/usr/bin/java", "", true, {}}};
  }
  return listRuntimes(m);
}

Result<panel::agent::JobStarted> javaInstallAction(Machine& m, bool test, std::string_view params) {
  MajorParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  // Majors outside kMinRuntime..kMaxRuntime are refused before any job starts.
  if (p.Major < kMinRuntime || p.Major > kMaxRuntime) return Fail("ungültige Java-Version");
  const int major = static_cast<int>(p.Major);
  // installRuntime repeats this check under the lock. This earlier check only avoids starting a
  // job that would fail.
  if (!test && isExecutable(m, runtimeBin(major))) return Failf("Java {} ist schon installiert", major);
  std::string job = panel::agent::StartJob("gs.java.install", fmt::format("Java {} installieren", major),
                                           [&m, major, test](panel::agent::Writer& w) -> panel::agent::JobResult {
                                             // On success the job's value carries the installed
                                             // major; the action itself returns only the job name.
                                             auto r = test ? testInstall(major, w) : installRuntime(m, major, w);
                                             if (!r) return std::unexpected(r.error());
                                             return panel::agent::JobValue(MajorParams{major});
                                           });
  return panel::agent::JobStarted{job};
}

Status javaRemoveAction(Machine& m, bool test, std::string_view params) {
  MajorParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return st;
  if (p.Major < kMinRuntime || p.Major > kMaxRuntime) return Fail("ungültige Java-Version");
  if (test) return {};
  const int major = static_cast<int>(p.Major);
  const std::string bin = runtimeBin(major);
  // Only a runtime with both an executable bin/java and a readable record counts as
  // panel-installed and can be removed here.
  if (!isExecutable(m, bin) || !readRecord(m, runtimesRoot() + "/" + std::to_string(major))) {
    return Failf(ErrorKind::NotFound, "Java {} ist nicht vom Panel installiert", major);
  }
  std::vector<std::string> users;
  // Any server whose unit starts exactly this bin path blocks removal, and its ID is listed in the
  // error.
  for (const auto& id : serverIDs(m)) {
    if (unitJava(m, id) == bin) users.push_back(id);
  }
  if (!users.empty()) {
    return Failf("Java {} wird noch genutzt (Server {}) und kann nicht entfernt werden", major, go::Join(users, ", "));
  }
  // The lock is taken after the checks, so the move and delete cannot overlap an install.
  std::lock_guard<std::mutex> lock(installMu);
  // Moved aside first, so a half-removed runtime is never found under its name.
  const std::string gone = runtimesRoot() + "/.remove-" + std::to_string(major);
  (void)m.RemoveAll(gone);
  // A leftover .remove- folder is cleared before the rename. A failed rename leaves the runtime in
  // place under its major.
  if (auto st = m.Rename(runtimesRoot() + "/" + std::to_string(major), gone); !st) {
    return Fail("Java entfernen: " + st.error().text);
  }
  (void)m.RemoveAll(gone);
  return {};
}

Result<JavaFit> javaFitAction(Machine& m, bool test, std::string_view params) {
  JavaFitParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  // Only paper and vanilla with a valid version are accepted.
  if ((p.Game != "paper" && p.Game != "vanilla") || !ValidVersion(p.Version)) return Fail("ungültige Version");
  if (test) {
    const Download dl = SampleDownload(p.Version);
    // Test mode fits the sample download's version and stated Java against a single panel Java 21.
    return fitJava(dl.Version, dl.Java, {{21, runtimeBin(21), true}});
  }
  auto dl = resolveDownload(p.Game, p.Version);
  if (!dl) return std::unexpected(dl.error());
  // Real mode resolves the download to get its exact version and stated Java, then fits them
  // against the runtimes on this machine.
  return fitJava(dl->Version, dl->Java, javaCandidates(m));
}

}  // namespace panel::game::agent
