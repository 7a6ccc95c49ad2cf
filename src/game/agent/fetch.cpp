#include "game/agent/fetch.h"

namespace panel::game::agent {
Status fetch(const std::string& url, const std::string& sha256, const std::string& sha1, const std::string& target,
             panel::agent::Writer* log) {
  return fetchLimited(url, sha256, sha1, target, log, kFetchMaxBytes);
}
Status fetchLimited(const std::string&, const std::string&, const std::string&, const std::string&,
                    panel::agent::Writer*, uint64_t) {
  return Fail("nicht verfügbar");
}
}  // namespace panel::game::agent
