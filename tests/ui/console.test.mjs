// The live console's pure parts: colour codes of the game and of ANSI
// sequences, and the command history.
import { test } from "node:test";
import assert from "node:assert/strict";
import { colourParts, history } from "/game/console.js";
import { statusBadge } from "/game/common.js";

const look = (p) => [p.text, p.colour, p.bold, p.italic, p.underline, p.strike];

test("§ and ANSI codes become looks; other control characters are dropped", () => {
  const cases = [
    ["plain <b>&amp;</b>", [["plain <b>&amp;</b>", "", false, false, false, false]]],
    ["§cRot §lfett§r normal", [["Rot ", "c", false, false, false, false], ["fett", "c", true, false, false, false], [" normal", "", false, false, false, false]]],
    // a colour ends bold, as in the game; upper-case codes count
    ["§l§nA§AB", [["A", "", true, false, true, false], ["B", "a", false, false, false, false]]],
    ["\u001b[1;31mrot\u001b[22m dünn\u001b[0m aus", [["rot", "4", true, false, false, false], [" dünn", "4", false, false, false, false], [" aus", "", false, false, false, false]]],
    ["\u001b[38;5;196mx\u001b[92my\u001b[39mz", [["x", "", false, false, false, false], ["y", "a", false, false, false, false], ["z", "", false, false, false, false]]],
    // cursor moves and lone escapes vanish, so do other control characters
    ["a\u001b[2Kb\u001bc\u0007d\te", [["a", "", false, false, false, false], ["b", "", false, false, false, false], ["cd\te", "", false, false, false, false]]],
    ["Ende§", [["Ende§", "", false, false, false, false]]],
    ["§x§kA", [["A", "", false, false, false, false]]],
  ];
  for (const [line, want] of cases) assert.deepEqual(colourParts(line).map(look), want, JSON.stringify(line));
});

test("history: back, forward, the line being typed, no repeats, at most 50", () => {
  const h = history(["a", 7, "b"]);
  assert.deepEqual(h.items, ["a", "b"]);
  assert.equal(h.move(-1, "tippe"), "b");
  assert.equal(h.move(-1, "b"), "a");
  assert.equal(h.move(-1, "a"), "a");
  assert.equal(h.move(1, "a"), "b");
  assert.equal(h.move(1, "b"), "tippe");
  h.add("b");
  h.add("c");
  assert.deepEqual(h.items, ["a", "b", "c"]);
  for (let i = 0; i < 60; i++) h.add("x" + i);
  assert.equal(h.items.length, 50);
  assert.equal(h.items[49], "x59");
});

test("an action of this page shows its in-between state until it is answered", () => {
  assert.deepEqual(statusBadge("active", null, "stop"), ["warn", "wird gestoppt …"]);
  assert.deepEqual(statusBadge("inactive", null, "start"), ["info", "wird gestartet …"]);
  assert.deepEqual(statusBadge("active", null, "restart"), ["info", "wird neu gestartet …"]);
  assert.deepEqual(statusBadge("active", null, undefined), ["ok", "läuft"]);
});
