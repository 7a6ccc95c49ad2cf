#pragma once
// Finding one file field in a multipart/form-data body that is already in
// memory or mapped from a spool file. Nothing is copied: the result points
// into the body.

#include <optional>
#include <string>
#include <string_view>

namespace panel::web {

// The boundary of a "multipart/form-data; boundary=…" Content-Type (quoted
// or not); empty when the type is another one or names no usable boundary.
std::string FormBoundary(std::string_view content_type);

struct FormFile {
  std::string filename;   // as the client sent it ("" when the part had none)
  std::string_view data;  // the part's content
};

// The first part whose Content-Disposition names the field `field`, when it
// is complete (its closing delimiter was found). A body cut short, a part
// without a header end, or no such field: nullopt.
std::optional<FormFile> FindFormFile(std::string_view body, std::string_view boundary, std::string_view field);

}  // namespace panel::web
