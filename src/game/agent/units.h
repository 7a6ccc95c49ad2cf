#pragma once
// The socket and service unit of a game server. The socket unit owns the
// console FIFO that feeds the server's standard input; the service runs the
// server as its own user with a hard memory limit and a read-only system.
#include <cstdint>
#include <string>
#include <string_view>

#include "game/agent/spec.h"

namespace panel::game::agent {

// Values filled into the unit templates.
struct unitData {
  std::string Slug;
  std::string Brand;
  std::string ID;
  std::string Unit;
  std::string FIFO;
  std::string User;
  std::string Dir;
  std::string Java;
  int64_t RAM = 0;     // Java heap maximum, MiB
  int64_t Xms = 0;     // RAM/4, at least 256, MiB
  int64_t MemMax = 0;  // RAM + 768, the service's hard limit, MiB
};

// The unit values of a validated spec; java is the executable to run
// (javaBin() at creation time).
unitData makeUnitData(const Spec& s, std::string java);

// The two templates, with {{.Field}} placeholders.
extern const std::string_view kSocketTemplate;
extern const std::string_view kServiceTemplate;

// Replaces every {{.Field}} by the field's text or decimal number, nothing
// escaped. An unknown field or an unclosed placeholder is a programming
// fault and throws std::logic_error; both built-in templates are checked
// when the program starts.
std::string renderUnit(std::string_view tmpl, const unitData& d);

}  // namespace panel::game::agent
