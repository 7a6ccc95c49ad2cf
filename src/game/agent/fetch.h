#pragma once
// The download step of the game server jobs: the checked download of the
// network library, with its lines in the job's log.
#include <string>

#include "agent/runner.h"
#include "core/error.h"

namespace panel::game::agent {

// Downloads url to target (see net::Download: size cap, checksum, ".part"
// file). The check is SHA-256 when sha256 is given, else SHA-1 when sha1 is
// given, else none. Progress lines go to log (may be null).
Status fetchFile(const std::string& url, const std::string& sha256, const std::string& sha1,
             const std::string& target, panel::agent::Writer* log);

}  // namespace panel::game::agent
