// The pure parts of the core views: chart scale and thinning, the time axis,
// the task list, the dashboard's status cards and small view rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { niceMax, buckets, timeTicks, timeLabel, nearest, num } from "/lib/chart_model.js";
import { view, sortProcs, MAX_ROWS } from "/views/tasks_model.js";
import { withPrefix, extras, origin } from "/views/tools_ips.js";
import { needState, fromText } from "/views/tools_firewall.js";
import { onlineBadge, expectedFile } from "/views/updates.js";
import { newsBadge, siteURL } from "/views/news.js";
import { groupRows } from "/views/components.js";
import { parseNote } from "/views/changelog.js";
import { passwordProblem } from "/views/account.js";

test("upper bound: the next nice value above 105 % of the largest, 1 without values", () => {
  const cases = [[0, 1], [-3, 1], [NaN, 1], [100 / 1.05, 100], [100, 120], [0.7, 0.8], [23, 25], [1.9, 2], [2, 2.5],
    [4.7, 5], [5.8, 8], [7.7, 10], [3e9, 4e9], [0.011, 0.012]];
  for (const [v, want] of cases) assert.ok(Math.abs(niceMax(v) - want) < want * 1e-9, `${v} -> ${niceMax(v)}, want ${want}`);
});

test("thinning: at most n buckets, peaks kept, pauses break the line", () => {
  const pts = [];
  for (let i = 0; i < 2880; i++) pts.push({ t: 1000 + i * 900, cpu: i === 1234 ? 99 : 10, rx: i % 7 });
  const b = buckets(pts, ["cpu", "rx"], 300);
  assert.ok(b.length <= 300 && b.length >= 290, String(b.length));
  assert.equal(Math.max(...b.map((x) => x.v[0])), 99, "the spike survives");
  assert.ok(b.every((x) => x.v[1] === 6), "each bucket keeps the peak of every series");
  assert.ok(b.every((x, i) => i === 0 || x.t > b[i - 1].t));
  // few points pass as they are; a gap of more than three steps is marked
  const few = buckets([{ t: 0, cpu: 1 }, { t: 60, cpu: 2 }, { t: 120, cpu: 3 }, { t: 3720, cpu: 4 }, { t: 3780, cpu: "x" }], ["cpu"], 100);
  assert.deepEqual(few.map((x) => [x.v[0], x.gap]), [[1, false], [2, false], [3, false], [4, true], [0, false]]);
  assert.deepEqual(buckets([], ["cpu"], 10), []);
  assert.deepEqual(buckets(null, ["cpu"], 10), []);
});

test("time axis: whole hours or midnights, never more ticks than asked, labels by range", () => {
  const t0 = Date.UTC(2026, 11, 16, 10, 7) / 1000;
  const hour = timeTicks(t0, t0 + 3600, 6);
  assert.ok(hour.length >= 3 && hour.length <= 6);
  for (const t of hour) assert.equal(new Date(t * 1000).getMinutes() % 10, 0);
  const month = timeTicks(t0, t0 + 30 * 86400, 5);
  assert.ok(month.length >= 2 && month.length <= 5, String(month.length));
  for (const t of month) {
    const d = new Date(t * 1000);
    assert.equal(d.getHours() * 60 + d.getMinutes(), 0, "local midnight");
  }
  assert.deepEqual(timeTicks(5, 5, 4), []);
  assert.match(timeLabel(t0, "24h"), /^\d\d:\d\d$/);
  assert.match(timeLabel(t0, "1h"), /^\d\d:\d\d$/);
  assert.match(timeLabel(t0, "30d"), /^\d\d\.\d\d\.$/);
  assert.equal(nearest([10, 20, 30], 24), 1);
  assert.equal(nearest([10, 20, 30], 26), 2);
  assert.equal(nearest([], 5), -1);
  assert.deepEqual([num(1.25, 2), num(2, 2), num(0.5, 1), num(100, 0)], ["1,25", "2", "0,5", "100"]);
});

test("task list: filter on name, user, command line and PID; sorting; at most 300 rows", () => {
  const list = [
    { pid: 10, name: "java", user: "gs_abc123", cpu: 5, rss: 900, cmd: "java -jar server.jar" },
    { pid: 2, name: "sshd", user: "root", cpu: 5, rss: 100, cmd: "sshd: /usr/sbin/sshd" },
    { pid: 300, name: "Bash", user: "admin", cpu: 0.1, rss: 50 },
  ];
  assert.deepEqual(sortProcs(list, "cpu").map((p) => p.pid), [10, 2, 300], "CPU, then RAM");
  assert.deepEqual(sortProcs(list, "pid").map((p) => p.pid), [2, 10, 300]);
  assert.deepEqual(sortProcs(list, "name").map((p) => p.pid), [300, 10, 2]);
  assert.deepEqual(sortProcs(list, "rss").map((p) => p.pid), [10, 2, 300]);
  assert.deepEqual(sortProcs(list, "kaputt").map((p) => p.pid), [10, 2, 300]);
  assert.deepEqual(view(list, "server.jar", "cpu").rows.map((p) => p.pid), [10]);
  assert.deepEqual(view(list, "gs_abc", "cpu").rows.map((p) => p.pid), [10]);
  assert.deepEqual(view(list, "300", "cpu").rows.map((p) => p.pid), [300]);
  assert.equal(view(list, "root ssh", "cpu").count, "1 von 3 Prozessen");
  assert.equal(view(list, "", "cpu").count, "3 Prozesse");
  const many = Array.from({ length: 412 }, (_, i) => ({ pid: i + 1, name: "p", cpu: i % 10, rss: i }));
  const v = view(many, "", "cpu");
  assert.equal(v.rows.length, MAX_ROWS);
  assert.match(v.count, /^412 Prozesse – die ersten 300 werden gezeigt$/);
});

test("small rules of the settings pages", () => {
  assert.equal(withPrefix(" 203.0.113.5 "), "203.0.113.5/32");
  assert.equal(withPrefix("2001:db8::5"), "2001:db8::5/128");
  assert.equal(withPrefix("10.0.0.0/24"), "10.0.0.0/24");
  const eth = { addrs: [{ cidr: "a", main: true }, { cidr: "b", managed: true }, { cidr: "c" }, { cidr: "d", managed: true }] };
  assert.deepEqual(extras(eth), ["b", "d"]);
  assert.deepEqual(eth.addrs.map(origin), ["Haupt-IP vom Anbieter", "zusätzlich", "vom System", "zusätzlich"]);
  const need = { port: "22/tcp" };
  const allow = { action: "ALLOW", to: "22/tcp", from: "Anywhere" };
  assert.deepEqual(needState({ active: true, rules: [allow] }, need), ["ok", "frei"]);
  assert.deepEqual(needState({ active: true, rules: [{ ...allow, from: "203.0.113.7" }] }, need), ["bad", "fehlt"]);
  assert.deepEqual(needState({ active: false, rules: null }, need), ["info", "wird freigegeben"]);
  assert.equal(fromText("Anywhere"), "überall");
  assert.equal(fromText("10.0.0.0/8"), "10.0.0.0/8");
  assert.equal(passwordProblem("a", "b"), "Die Passwörter stimmen nicht überein");
  assert.equal(passwordProblem("abc", "abc"), "");
});

test("updates, news, components and change notes", () => {
  assert.deepEqual(onlineBadge({ checked: "0001-01-01T00:00:00Z" }), ["plain", "nicht geprüft"]);
  assert.deepEqual(onlineBadge({ checked: "2026-12-16T10:00:00Z", steps: [], error: "Update-Server nicht erreichbar: x" }), ["bad", "Update-Server nicht erreichbar"]);
  assert.deepEqual(onlineBadge({ checked: "2026-12-16T10:00:00Z", steps: [{ level: 18 }] }), ["warn", "Update verfügbar"]);
  assert.deepEqual(onlineBadge({ checked: "2026-12-16T10:00:00Z", steps: [] }), ["ok", "aktuell"]);
  assert.equal(expectedFile("17"), "update-18.zip");
  assert.deepEqual(newsBadge({ kind: "problem", resolved: true }), ["ok", "behoben"]);
  assert.deepEqual(newsBadge({ kind: "problem", prio: "high" }), ["bad", "bekanntes Problem"]);
  assert.deepEqual(newsBadge({ kind: "news", image_id: "abc" }), ["info", "neues Image"]);
  assert.deepEqual(newsBadge({ kind: "news", prio: "high" }), ["warn", "wichtig"]);
  assert.deepEqual(newsBadge({ kind: "news" }), ["plain", "Neuigkeit"]);
  assert.equal(siteURL("https://vendor.test/"), "https://vendor.test");
  for (const bad of ["javascript:alert(1)", "", null, "//x", "https://a\" onmouseover=\"x"]) assert.equal(siteURL(bad), "", String(bad));
  assert.deepEqual(groupRows([{ name: "a", group: "X" }, { name: "b", group: "Y" }, { name: "c", group: "X" }, null])
    .map(([g, rows]) => [g, rows.map((r) => r.name)]), [["X", ["a", "c"]], ["Y", ["b"]]]);
  assert.deepEqual(parseNote("# Version 0.10.2 – Stabilität (Stand 17)\n\n- eins\n- zwei\nText"),
    { head: "Version 0.10.2 – Stabilität (Stand 17)", items: ["eins", "zwei"], paras: ["Text"] });
});
