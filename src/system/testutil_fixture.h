#pragma once
// Reads a captured output from the testdata folder beside the tests.
#include <fstream>
#include <sstream>
#include <string>

namespace panel::system {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PANEL_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace panel::system
