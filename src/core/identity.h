#pragma once
// Build-time identity of the product. Slug, DisplayName, Version and BuildLevel
// are fixed; ProductKind and DefaultPort are set once by the product start-up
// before Main runs and never change afterwards.
#include <string>

namespace panel {

inline constexpr const char* Slug = "redazedivu";
inline constexpr const char* DisplayName = "Velmora Zuva";
inline constexpr const char* Version = "0.10.2";
// The build level ("Stand"), a decimal text. Defined in buildinfo.cpp; test
// builds of the executable link their own level and update key in its place.
extern const char* const BuildLevel;

const std::string& ProductKind();    // core default "hosting"
const std::string& DefaultPort();    // core default "8443"
void SetProduct(std::string kind, std::string default_port);

// "Velmora Zuva 0.10.2 (Stand 17)"
std::string VersionLine();

// Build settings (CMake cache values).
const char* BuildVendorURL();
const char* BuildUpdateKey();  // buildinfo.cpp, see BuildLevel
const char* BuildContact();

}  // namespace panel
