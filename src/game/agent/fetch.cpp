/*
 * The job's download step: it passes the catalogue's checksums to net::Download and forwards the
 * download's progress lines to the job log.
 */
#include "game/agent/fetch.h"

#include "net/download.h"

namespace panel::game::agent {

Status fetchFile(const std::string& url, const std::string& sha256, const std::string& sha1, const std::string& target,
             panel::agent::Writer* log) {
  net::DownloadOptions o;
  o.sha256 = sha256;
  o.sha1 = sha1;
  if (log) o.log = [log](std::string_view line) { log->Write(line); };
  return net::Download(url, target, o);
}

}  // namespace panel::game::agent
