#pragma once
// Unpacking a vendor image into a new server's directory. The creation job
// calls this step for every definition that names an image.
#include <string>

#include "agent/runner.h"
#include "core/error.h"

namespace panel::game::agent {

// Installs the image imageID (archive checksum imageSHA) into dir, writing
// progress to log. Images are not supported yet: every call is refused, so a
// definition with an image fails before any server software is fetched.
Status installImage(const std::string& imageID, const std::string& imageSHA, const std::string& dir,
                    panel::agent::Writer& log);

}  // namespace panel::game::agent
