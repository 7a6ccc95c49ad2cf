/*
 * Answers which server versions exist, and where one version's file and its checksum are, by GET
 * requests to the Paper service and the version manifest, whose base addresses may come from the
 * environment. Every request goes through getBody, which caps size and time and turns a failed or
 * non-200 answer into an Unavailable error. getJSON and getRecord parse that body and decode it
 * into small records holding only the members read. versions and resolveDownload pick the service
 * by game name; each service needs a list request and then one version's record. versionsAction in
 * test mode answers from a fixed list without asking the network.
 */
#include "game/agent/catalogue.h"

#include <map>
#include <optional>

#include "agent/registry.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "game/agent/records.h"
#include "net/http.h"
#include "net/json_members.h"

namespace panel::game::agent {

namespace {

std::string baseURL(const char* env, const char* def) {
  std::string v = paths::Getenv(env);
  if (v.empty()) v = def;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// One path segment, percent-encoded, so a version text taken from an answer
// can never change which resource is asked for.
std::string pathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // A segment made only of dots ("." or "..") has its dots escaped too, giving "%2E%2E", so it
  // cannot step up a level. "1.21.4" passes unchanged, while "1.21 pre" becomes "1.21%20pre".
  bool dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (char ch : s) {
    // The cast keeps bytes above 127 non-negative, so c >> 4 and c & 15 index the 16 hex digits; a
    // multi-byte character gets one escape per byte.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Fetches url and decodes the JSON into T's declared members. A network, status or parse error is
// returned before any decoding.
template <class T>
Status getRecord(const std::string& url, T& out) {
  json::Value v;
  if (auto st = getJSON(url, &v); !st) return st;
  return json::Decode(v, out);
}

// ---- answer records (only the members that are read) --------------------

struct paperProject {
  // Kept as an undecoded value. paperVersions decodes this record only to check that the answer is
  // an object, and reads the families from the raw body.
  json::Value versions;
  template <class V>
  void json(V& v) {
    v("versions", versions);
  }
};

struct paperFile {
  std::string name;
  std::string url;
  // Maps an algorithm name to its hex digest; only "sha256" is read.
  std::map<std::string, std::string> checksums;
  template <class V>
  void json(V& v) {
    v("name", name);
    v("url", url);
    v("checksums", checksums);
  }
};

struct paperBuildRec {
  int64_t id = 0;
  std::string channel;
  // Keyed by download kind; paperBuild reads only "server:default".
  std::map<std::string, paperFile> downloads;
  template <class V>
  void json(V& v) {
    v("id", id);
    v("channel", channel);
    v("downloads", downloads);
  }
};

struct mojangLatest {
  std::string release;
  template <class V>
  void json(V& v) {
    v("release", release);
  }
};

struct mojangEntry {
  std::string id;
  std::string type;
  std::string url;
  template <class V>
  void json(V& v) {
    v("id", id);
    v("type", type);
    v("url", url);
  }
};

struct mojangManifest {
  mojangLatest latest;
  std::vector<mojangEntry> versions;
  template <class V>
  void json(V& v) {
    v("latest", latest);
    v("versions", versions);
  }
};

struct mojangServer {
  std::string sha1;
  std::string url;
  template <class V>
  void json(V& v) {
    v("sha1", sha1);
    v("url", url);
  }
};

struct mojangDownloads {
  mojangServer server;
  template <class V>
  void json(V& v) {
    v("server", server);
  }
};

struct mojangJava {
  // Stays 0 when the record omits it; vanillaDownload takes only values from 1 to 999.
  int64_t majorVersion = 0;
  template <class V>
  void json(V& v) {
    v("majorVersion", majorVersion);
  }
};

struct mojangVersion {
  mojangDownloads downloads;
  mojangJava javaVersion;
  template <class V>
  void json(V& v) {
    v("downloads", downloads);
    v("javaVersion", javaVersion);
  }
};

// Fetched afresh on each call, so vanillaVersions and vanillaDownload each make their own request.
Result<mojangManifest> manifest() {
  mojangManifest m;
  if (auto st = getRecord(mojangBaseURL() + "/mc/game/version_manifest_v2.json", m); !st)
    return std::unexpected(st.error());
  return m;
}

// Keeps the first kMaxVersions (40) in the order the service gave them: the list is cut at its
// end, not sorted.
std::vector<std::string> firstN(std::vector<std::string> v) {
  if (v.size() > kMaxVersions) v.resize(kMaxVersions);
  return v;
}

// Newest first, so SampleDownload resolves "latest" to the first entry.
constexpr const char* kTestVersions[] = {"1.21.10", "1.21.8", "1.21.4", "1.20.6"};
// The .invalid top-level domain never resolves, so the placeholder download cannot reach a real
// host.
constexpr const char* kTestDownloadURL = "https://downloads.invalid/server.jar";

}  // namespace

std::string paperBaseURL() { return baseURL("PANEL_PAPER_URL", kPaperBaseURL); }
std::string mojangBaseURL() { return baseURL("PANEL_MOJANG_URL", kMojangBaseURL); }

namespace {

// The body of one catalogue request (at most kCatalogueMaxBytes of it).
Result<std::string> getBody(const std::string& url) {
  // The body is cut at kCatalogueMaxBytes (8 MiB), and the whole exchange at 60 seconds.
  auto r = net::Get(url, {.timeout_ms = kCatalogueTimeoutMs, .max_bytes = kCatalogueMaxBytes});
  if (!r) return Fail(ErrorKind::Unavailable, "Download-Server nicht erreichbar: " + r.error().text);
  if (r->status != 200) return Failf(ErrorKind::Unavailable, "{} antwortet mit {}", url, r->status);
  return std::move(r->body);
}

}  // namespace

Status getJSON(const std::string& url, json::Value* out) {
  auto body = getBody(url);
  if (!body) return std::unexpected(body.error());
  // *out is written only when parsing succeeds, so a failed call leaves the caller's value as it
  // was.
  auto v = json::Parse(*body);
  if (!v) return std::unexpected(v.error());
  *out = std::move(*v);
  return {};
}

Result<std::vector<std::string>> paperVersions() {
  auto body = getBody(paperBaseURL() + "/v3/projects/paper");
  if (!body) return std::unexpected(body.error());
  auto parsed = json::Parse(*body);
  if (!parsed) return std::unexpected(parsed.error());
  paperProject project;  // the answer as a whole must be an object
  if (auto st = json::Decode(*parsed, project); !st) return std::unexpected(st.error());
  // "versions" (the last one, as for every record) is an object of version
  // families, each a list of version texts; the result keeps their order.
  std::string_view raw;
  // The key is matched case-insensitively, and when it repeats, the later one wins. A body that is
  // not an object yields no members and leaves raw empty.
  for (const auto& m : net::ObjectMembers(*body).value_or(std::vector<net::Member>{}))
    if (json::EqualFold(m.key, "versions")) raw = m.value;
  auto families = net::ObjectMembers(raw);
  // A missing "versions" leaves raw empty and fails here, as does a value that is not an object.
  if (!families) return Fail("unerwartete Antwort von PaperMC");
  std::vector<std::string> out;
  for (const auto& fam : *families) {
    std::vector<std::string> list;
    // Each family must be a list of strings, and one bad family fails the whole call. Families
    // a:["1","2"] and b:["3"] give 1, 2, 3.
    if (auto st = json::Unmarshal(fam.value, list); !st) return std::unexpected(st.error());
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

Result<Download> paperBuild(std::string_view version) {
  std::vector<paperBuildRec> builds;
  std::string url = paperBaseURL() + "/v3/projects/paper/versions/" + pathSegment(version) + "/builds";
  if (auto st = getRecord(url, builds); !st) return std::unexpected(st.error());
  // Builds are taken in the order the service sent them. The first on the STABLE channel with a
  // non-empty server:default URL wins.
  for (const auto& b : builds) {
    if (b.channel != "STABLE") continue;
    auto it = b.downloads.find("server:default");
    if (it == b.downloads.end() || it->second.url.empty()) continue;
    auto sum = it->second.checksums.find("sha256");
    // The SHA-256 is left empty when absent, and SHA1 is always empty for Paper. Version is the
    // text that was asked for.
    return Download{std::string(version), it->second.url, sum == it->second.checksums.end() ? "" : sum->second, ""};
  }
  return Failf("für Paper {} gibt es noch keinen stabilen Build", version);
}

Result<Download> paperDownload(std::string_view version) {
  // An explicit version goes straight to its builds; only an empty version or "latest" walks the
  // list.
  if (!version.empty() && version != "latest") return paperBuild(version);
  auto list = paperVersions();
  if (!list) return std::unexpected(list.error());
  // Versions are tried in list order, one request each. Errors of single versions, network ones
  // included, are dropped and the next version is tried, so only a list with no stable build
  // reaches the final error.
  for (const auto& v : *list)
    if (auto d = paperBuild(v)) return d;
  return Fail("keine stabile Paper-Version gefunden");
}

Result<std::vector<std::string>> vanillaVersions() {
  auto m = manifest();
  if (!m) return std::unexpected(m.error());
  std::vector<std::string> out;
  // Only "release" entries are kept, in manifest order; versions() cuts the list later.
  for (const auto& e : m->versions)
    if (e.type == "release") out.push_back(e.id);
  return out;
}

Result<Download> vanillaDownload(std::string_view version) {
  auto m = manifest();
  if (!m) return std::unexpected(m.error());
  std::string want(version);
  // An empty version or "latest" becomes the manifest's latest release id.
  if (want.empty() || want == "latest") want = m->latest.release;
  const mojangEntry* found = nullptr;
  // The id must match exactly, and the first match wins.
  for (const auto& e : m->versions)
    if (e.id == want) {
      found = &e;
      break;
    }
  if (!found) return Failf("Minecraft-Version {} nicht gefunden", want);
  mojangVersion rec;
  // The version record is fetched from the URL the manifest gives, so pathSegment plays no part
  // here.
  if (auto st = getRecord(found->url, rec); !st) return std::unexpected(st.error());
  if (rec.downloads.server.url.empty()) return Failf("für {} gibt es keinen Server-Download", want);
  Download d{want, rec.downloads.server.url, "", rec.downloads.server.sha1};
  // A Java version outside 1 to 999 is ignored, and Java stays 0, which means unstated.
  if (rec.javaVersion.majorVersion > 0 && rec.javaVersion.majorVersion < 1000) {
    d.Java = static_cast<int>(rec.javaVersion.majorVersion);
  }
  return d;
}

std::vector<std::string> SampleVersions() { return {std::begin(kTestVersions), std::end(kTestVersions)}; }

Download SampleDownload(std::string_view version) {
  std::string v(version);
  if (v == "latest") v = kTestVersions[0];
  return Download{v, kTestDownloadURL, "", ""};
}

Result<std::vector<std::string>> versions(std::string_view game) {
  Result<std::vector<std::string>> r;
  // An unknown game fails before any request. A failed fetch is returned as it is, and a
  // successful list is cut to 40.
  if (game == "paper") r = paperVersions();
  else if (game == "vanilla") r = vanillaVersions();
  else return Fail("unbekanntes Spiel");
  if (!r) return r;
  return firstN(std::move(*r));
}

Result<Download> resolveDownload(std::string_view game, std::string_view version) {
  if (game == "paper") return paperDownload(version);
  if (game == "vanilla") return vanillaDownload(version);
  return Fail("unbekanntes Spiel");
}

Result<std::vector<std::string>> versionsAction(bool test, std::string_view params) {
  VersionsParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  // Params are decoded before the test check, so malformed params fail in test mode too. The
  // sample list of 4 entries is under the cap and is not cut.
  if (test) return SampleVersions();
  return versions(p.Game);
}

}  // namespace panel::game::agent
