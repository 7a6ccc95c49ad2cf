#pragma once
// Which Java a Minecraft server needs, and whether the runtime found has it.
// A server whose class files the JVM refuses fails at every start; the
// creation job checks before it creates anything.
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

using panel::agent::Machine;

// The Java major version a server of this version needs: stated (from the
// catalogue) when above 0, else from the release number (1.20.5 and later 21,
// 1.18 to 1.20.4 17, 1.17 16, older 8; a later numbering scheme 21 at least);
// 0 when neither says (snapshots without a catalogue statement).
int requiredJava(std::string_view version, int stated);

// The major version in the output of "java -version" ("1.8.0_392" → 8,
// "17.0.13" → 17, "21" → 21); 0 when there is none.
int parseJavaVersion(std::string_view output);

// Runs "<bin> -version" and reads its major version. Errors: the runtime
// cannot be run or names no version.
Result<int> javaMajor(Machine& m, const std::string& bin);
// The same for a runtime that was just downloaded: run as the user "nobody"
// (without groups, no new privileges) when the agent is root, so code from
// the download never runs with root's rights.
Result<int> javaMajorUnprivileged(Machine& m, const std::string& bin);

}  // namespace panel::game::agent
