/*
 * Maps each ErrorKind to its wire name and back by a linear scan of one table, so both directions
 * always agree; anything missing from it falls back to Invalid or "invalid".
 */
#include "core/error.h"

#include <array>

namespace panel {

namespace {
constexpr std::array<std::pair<ErrorKind, std::string_view>, 5> kKindNames{{
    {ErrorKind::Invalid, "invalid"},
    {ErrorKind::NotFound, "not_found"},
    {ErrorKind::Unavailable, "unavailable"},
    {ErrorKind::Denied, "denied"},
    {ErrorKind::Internal, "internal"},
}};
}  // namespace

std::string_view KindName(ErrorKind k) {
  for (const auto& [kind, name] : kKindNames)
    if (kind == k) return name;
  return "invalid";
}

ErrorKind KindFromName(std::string_view name) {
  for (const auto& [kind, n] : kKindNames)
    if (n == name) return kind;
  return ErrorKind::Invalid;
}

}  // namespace panel
