// redazedivu-pack: the maker's tool for update packages.
//
//   redazedivu-pack keygen <private.pem>
//       makes a key pair, writes the private key (mode 0600, never over an
//       existing file) and prints the public key for PANEL_UPDATE_KEY
//   redazedivu-pack pubkey <private.pem>
//   redazedivu-pack build --key <private.pem> --type update|full --version V
//       --level N [--requires N] [--notes TEXT | --notes-file F] [--created T]
//       <folder> <out.zip>
//       packs every file below <folder> as the payload (bin/redazedivu-amd64,
//       hooks/post-update.sh, ...) and signs the manifest
//
// The private key stays in its file; it is read only here.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/identity.h"
#include "update/packer.h"

using namespace panel;
using namespace panel::update;

namespace {

// Exit code 2 marks a usage error; fail returns 1 for a failed operation.
int usage() {
  std::fputs(
      "Aufruf:\n"
      "  redazedivu-pack keygen <private.pem>\n"
      "  redazedivu-pack pubkey <private.pem>\n"
      "  redazedivu-pack build --key <private.pem> --type update|full --version V --level N\n"
      "                        [--requires N] [--notes TEXT | --notes-file F] [--created RFC3339]\n"
      "                        <ordner> <paket.zip>\n",
      stderr);
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "Fehler: %s\n", text.c_str());
  return 1;
}

// Reads the whole file as bytes; only a file that cannot be opened is reported.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("{}: nicht lesbar", path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

int keygen(const std::string& path) {
  auto kp = pack::GenerateKey();
  if (!kp) return fail(kp.error().text);
  // O_EXCL makes open fail if the file exists, so a key is never overwritten; 0600 keeps it
  // readable by the owner only (the umask may narrow it further).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": kann nicht angelegt werden (existiert sie schon?)");
  bool ok = WriteAll(fd, kp->private_pem) == 0;
  // close runs before the && is evaluated, so the descriptor is closed even when writing failed,
  // and a failed close also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail(path + ": Schreiben fehlgeschlagen");
  // The public key is printed only after the private key has been stored, so a printed key always
  // has its private half on disk.
  std::printf("%s\n", kp->public_b64.c_str());
  return 0;
}

int build(std::vector<std::string> args) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    // Every "--x" consumes the next argument as its value, even one that starts with "--"; a
    // repeated option keeps its last value.
    if (args[i].starts_with("--")) {
      if (i + 1 >= args.size()) return usage();
      opt[args[i].substr(2)] = args[i + 1];
      ++i;
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() != 2 || !opt.contains("key") || !opt.contains("type") || !opt.contains("version") ||
      !opt.contains("level"))
    return usage();
  Manifest m;
  // --name is accepted though usage does not list it.
  m.Name = opt.contains("name") ? opt["name"] : Slug;
  m.Type = opt["type"];
  m.Version = opt["version"];
  try {
    m.Level = std::stoll(opt["level"]);
    // Without --requires, an "update" requires the level just below its own (level 18 gives 17);
    // any other type gets 0. std::stoll throws on text without a leading number, caught below.
    m.RequiresLevel = opt.contains("requires") ? std::stoll(opt["requires"])
                      : m.Type == "update"     ? m.Level - 1
                                               : 0;
  } catch (const std::exception&) {
    return fail("Stand muss eine Zahl sein");
  }
  m.Created = Time::Now();
  if (opt.contains("created")) {
    auto t = Time::Parse(opt["created"]);
    if (!t) return fail("--created: " + t.error().text);
    m.Created = *t;
  }
  if (opt.contains("notes")) m.Notes = opt["notes"];
  // When both --notes and --notes-file are given, the file's text wins.
  if (opt.contains("notes-file")) {
    auto n = readFile(opt["notes-file"]);
    if (!n) return fail(n.error().text);
    m.Notes = *n;
  }
  // The key is read here and handed to PackageEntries, which signs with it; it is never written
  // anywhere.
  auto key = readFile(opt["key"]);
  if (!key) return fail(key.error().text);
  auto payload = pack::ReadFolder(pos[0]);
  if (!payload) return fail(payload.error().text);
  auto entries = pack::PackageEntries(m, *payload, *key);
  if (!entries) return fail(entries.error().text);
  if (auto st = pack::WriteZip(pos[1], *entries); !st) return fail(st.error().text);
  std::printf("%s: %s %s (Stand %lld, Typ %s), %zu Dateien\n", pos[1].c_str(), m.Name.c_str(), m.Version.c_str(),
              static_cast<long long>(m.Level), m.Type.c_str(), payload->size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  // A subcommand with the wrong argument count falls through to usage.
  if (args[0] == "keygen" && args.size() == 2) return keygen(args[1]);
  // Prints the public key derived from an existing private key, in the same form keygen prints.
  if (args[0] == "pubkey" && args.size() == 2) {
    auto key = readFile(args[1]);
    if (!key) return fail(key.error().text);
    auto pub = pack::PublicOf(*key);
    if (!pub) return fail(pub.error().text);
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (args[0] == "build") return build({args.begin() + 1, args.end()});
  return usage();
}
