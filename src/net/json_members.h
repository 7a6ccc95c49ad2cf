#pragma once
// The members of a JSON object in document order, each value as its raw
// text. A parsed value keeps one entry per key; some outside answers (the
// Paper version list) repeat keys and mean every one of them, in the order
// they stand.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panel::net {

struct Member {
  std::string key;         // decoded
  std::string_view value;  // raw JSON text of the value, a view into the text
};

// The members of the object text t, or nothing when t is not an object.
// t must already have been parsed as valid JSON; this only splits it.
std::optional<std::vector<Member>> ObjectMembers(std::string_view t);

}  // namespace panel::net
