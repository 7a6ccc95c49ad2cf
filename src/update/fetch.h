#pragma once
// A plain GET for the online update: the check against the vendor server and
// the package download. http and https only, a limit on the whole transfer,
// and the body handed to sink only up to limit bytes (the rest is dropped, so
// a longer body fails its checksum or its decoding).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel::update {

// Returns the answer's status; the body of a 200 answer goes to sink. A
// failure without an answer is the client's error text.
Result<long> HttpGet(const std::string& url, std::chrono::seconds timeout, size_t limit,
                     const std::function<Status(std::string_view)>& sink);

}  // namespace panel::update
