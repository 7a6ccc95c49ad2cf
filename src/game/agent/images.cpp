/*
 * Builds an image's download address under the vendor URL and installs an image into a server
 * folder. It fetches the archive into the folder with its SHA-256 checked, unpacks it there, then
 * deletes the archive.
 */
#include "game/agent/images.h"

#include "agent/machine.h"
#include "core/paths.h"
#include "game/agent/fetch.h"
#include "game/agent/unzip.h"

namespace panel::game::agent {

std::string imageDownloadURL(const std::string& imageID) {
  return paths::VendorURL() + "/images/" + imageID + "/download";
}

Status installImage(Machine& m, const std::string& imageID, const std::string& imageSHA, const std::string& dir,
                    panel::agent::Writer& log) {
  log.Write("Image wird geladen \u2026\n");
  const std::string archive = dir + "/.image.zip";
  if (auto st = fetchFile(imageDownloadURL(imageID), imageSHA, "", archive, &log); !st) {
    return Fail("Image: " + st.error().text);
  }
  auto n = unzipSafe(archive, dir);
  (void)m.Remove(archive);
  if (!n) return Fail("Image entpacken: " + n.error().text);
  log.Write(fmt::format("Image entpackt ({} Dateien)\n", *n));
  return {};
}

}  // namespace panel::game::agent
