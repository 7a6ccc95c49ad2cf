/*
 * Checks the unit values derived from a spec, byte-for-byte rendering against stored unit files,
 * and verbatim substitution, including the errors for an unknown field and an unclosed
 * placeholder.
 */
#include "game/agent/units.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace panel::game::agent {
namespace {

std::string readTestdata(const std::string& name) {
  std::ifstream f(std::string(PANEL_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Clears PANEL_SRV first so every call starts from the same environment; the fixed ID and java
// path let the rendered units be compared with the stored files.
unitData dataFor(int64_t ram) {
  unsetenv("PANEL_SRV");
  Spec s;
  s.ID = "3fa91c";
  s.RAM = ram;
  return makeUnitData(s, "/usr/bin/java");
}

TEST(Units, MemoryFigures) {
  // Worked figures: RAM 1028 gives Xms 1028/4 = 257 and MemMax 1028 + 768 = 1796, while 512 and
  // 1024 give quarters of 128 and 256, which the floor holds at 256.
  struct {
    int64_t ram, xms, memmax;
  } cases[] = {{512, 256, 1280},    {1024, 256, 1792},     {1028, 257, 1796},
               {4096, 1024, 4864}, {16384, 4096, 17152}, {65536, 16384, 66304}};
  for (const auto& c : cases) {
    unitData d = dataFor(c.ram);
    EXPECT_EQ(d.RAM, c.ram);
    EXPECT_EQ(d.Xms, c.xms) << c.ram;
    EXPECT_EQ(d.MemMax, c.memmax) << c.ram;
  }
}

TEST(Units, RenderByteForByte) {
  EXPECT_EQ(renderUnit(kSocketTemplate, dataFor(1024)), readTestdata("gs-3fa91c.socket"));
  EXPECT_EQ(renderUnit(kServiceTemplate, dataFor(1024)), readTestdata("gs-3fa91c-1024.service"));
  EXPECT_EQ(renderUnit(kServiceTemplate, dataFor(4096)), readTestdata("gs-3fa91c-4096.service"));
}

TEST(Units, RenderSubstitutesVerbatim) {
  unitData d = dataFor(1024);
  d.Dir = "/srv/a b/%n&<x>";
  EXPECT_EQ(renderUnit("W={{.Dir}}|{{.RAM}}{{.Xms}}\n", d), "W=/srv/a b/%n&<x>|1024256\n");
  EXPECT_THROW(renderUnit("{{.Nope}}", d), std::logic_error);
  EXPECT_THROW(renderUnit("{{.Dir", d), std::logic_error);
}

}  // namespace
}  // namespace panel::game::agent
