#pragma once
// Installing a vendor image into a new server's directory: one step of the
// creation job for every definition that names an image.
#include <string>

#include "agent/runner.h"
#include "core/error.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

using panel::agent::Machine;

// Downloads the image's archive from the vendor server to ".image.zip" in
// dir (SHA-256 imageSHA checked), unpacks it there with unzipSafe and removes
// the archive again, writing progress to log. Errors read "Image: …" for the
// download and "Image entpacken: …" for the unpacking.
Status installImage(Machine& m, const std::string& imageID, const std::string& imageSHA, const std::string& dir,
                    panel::agent::Writer& log);

// The vendor's download address of an image.
std::string imageDownloadURL(const std::string& imageID);

}  // namespace panel::game::agent
