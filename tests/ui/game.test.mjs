// The game pages' pure parts: names, badges, times, memory and addresses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { typeName, typeLetter, statusBadge, runningFor, memParts, cleanID, address } from "/game/common.js";
import { defaultPort, javaOffer } from "/game/create.js";
import { usedByText } from "/game/java.js";
import { planValues } from "/game/backups.js";
import { playersView } from "/game/server.js";
import { siteLink } from "/game/images.js";

test("server types and status badges", () => {
  assert.deepEqual([typeName("paper"), typeName("vanilla"), typeName("forge"), typeName(undefined)], ["Paper", "Vanilla", "forge", ""]);
  assert.deepEqual([typeLetter("paper"), typeLetter("vanilla"), typeLetter("forge"), typeLetter("constructor")], ["P", "V", "?", "?"]);
  const cases = [
    ["active", ["ok", "läuft"]], ["activating", ["info", "startet"]], ["deactivating", ["warn", "stoppt"]],
    ["failed", ["bad", "abgestürzt"]], ["inactive", ["plain", "gestoppt"]], ["", ["plain", "unbekannt"]],
    [undefined, ["plain", "unbekannt"]], ["reloading", ["plain", "reloading"]], ["toString", ["plain", "toString"]],
  ];
  for (const [a, want] of cases) assert.deepEqual(statusBadge(a), want, String(a));
  assert.deepEqual(statusBadge("failed", { cause: "beendet mit Exit-Code 1" }), ["bad", "Absturzschleife"]);
});

test("running time since the start", () => {
  const now = Date.parse("2026-12-16T12:00:00Z");
  const since = (min) => new Date(now - min * 60000).toISOString();
  assert.equal(runningFor("", now), "–");
  assert.equal(runningFor("kaputt", now), "–");
  assert.equal(runningFor(since(42), now), "42 Min.");
  assert.equal(runningFor(since(61), now), "1 Std. 1 Min.");
  assert.equal(runningFor(since(1500), now), "1 Tage");
});

test("memory line, port suggestion, address and the ID filter", () => {
  assert.deepEqual(memParts(undefined, 4096), { text: "0 B / 4,0 GB", pct: 0 });
  assert.deepEqual(memParts({ memory: 3 * 1073741824 }, 2048), { text: "3,0 GB / 2,0 GB", pct: 100 });
  assert.equal(memParts({ memory: 1073741824 }, 4096).pct, 25);
  assert.deepEqual([defaultPort(null), defaultPort({ next_port: 0 }), defaultPort({ next_port: 25567 })], [25565, 25565, 25567]);
  assert.equal(address("203.0.113.5", 25565), "203.0.113.5:25565");
  assert.equal(cleanID("AB-12cd"), "12cd");
  assert.equal(cleanID("../x%2F<y>"), "x2y");
});

test("players card", () => {
  const running = { server: { status: { active: "active" } } };
  assert.equal(playersView({ ...running, players: { online: 0, max: 20, names: [] } }).head, "Spieler online · 0 / 20");
  assert.match(String(playersView({ ...running, players: { online: 0, max: 20, names: [] } }).body), /Niemand online/);
  assert.match(String(playersView({ ...running, players: { online: 1, max: 20, names: ["<b>Eve</b>"] } }).body), /&lt;b&gt;Eve/);
  const stopped = playersView({ server: { status: { active: "inactive" } } });
  assert.equal(stopped.head, "Spieler");
  assert.match(String(stopped.body), /Server ist gestoppt/);
});

test("the image server link accepts only web addresses", () => {
  assert.equal(siteLink("https://vendor.example/"), "https://vendor.example/images");
  assert.equal(siteLink("javascript:alert(1)//"), "");
  assert.equal(siteLink(""), "");
});

test("the Java offer of the create dialog", () => {
  assert.equal(javaOffer({ version: "1.21.10", need: 21, max: 0, java: "/usr/bin/java", install: 0 }), null);
  assert.equal(javaOffer(null), null);
  assert.deepEqual(javaOffer({ version: "1.21.10", need: 21, max: 0, java: "", install: 21 }), {
    text: "Minecraft 1.21.10 braucht Java 21 – das ist auf diesem Server nicht installiert.",
    label: "Java 21 beim Erstellen mit installieren",
  });
  assert.equal(javaOffer({ version: "1.12.2", need: 8, max: 11, install: 8 }).text,
    "Minecraft 1.12.2 braucht Java 8 bis 11 – das ist auf diesem Server nicht installiert.");
});

test("runtime users by name and the backup plan's defaults", () => {
  const servers = [{ id: "aaaaaa", name: "Eins" }, { id: "bbbbbb", name: "<b>Zwei</b>" }];
  assert.equal(usedByText(["aaaaaa", "bbbbbb", "cccccc"], servers), "Eins, <b>Zwei</b>, cccccc");
  assert.equal(usedByText(null, servers), "");
  assert.equal(usedByText(["constructor"], servers), "constructor");
  assert.deepEqual(planValues(undefined), { schedule: "", keep_hourly: 24, keep_daily: 14, keep_weekly: 8 });
  assert.deepEqual(planValues({ schedule: "daily", keep_hourly: 0, keep_daily: -3, keep_weekly: "5" }),
    { schedule: "daily", keep_hourly: 0, keep_daily: 14, keep_weekly: 8 });
});
