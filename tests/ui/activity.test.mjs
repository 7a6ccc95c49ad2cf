// The activity window's model and the error list of the notices.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as M from "/lib/activity_model.js";
import { pushError, MAX_ERRS } from "/lib/toast.js";

const now = Date.parse("2026-12-16T12:00:00Z");
const at = (min) => new Date(now - min * 60000).toISOString();
const Z = "0001-01-01T00:00:00Z";

const feed = {
  jobs: [
    { id: "1-1", title: "Firewall einschalten", status: "running", started: at(2), ended: Z, progress: -1 },
    { id: "1-2", title: "Gameserver „A“ installieren", status: "done", started: at(30), ended: at(20) },
    { id: "1-3", title: "Paketquellen prüfen", status: "failed", started: at(10), ended: at(9), error: "apt kaputt" },
  ],
  actions: [
    { time: at(5), user: "admin", text: "Gameserver „A“ gestartet" },
    { time: at(6), user: "admin", text: "Anmeldung von 127.0.0.1" },
    { time: at(7), user: "admin", text: "Abmeldung" },
    { time: at(61), user: "admin", text: "Firewall-Regel hinzugefügt" },
  ],
};
const errs = [{ time: at(1), text: "Server nicht erreichbar", page: "#/servers" }];

test("entries per tab: jobs by state, recent activity without logins, client errors", () => {
  const e = M.buildEntries(feed, errs, now);
  assert.deepEqual(e.run.map((x) => x.key), ["j:1-1"]);
  assert.deepEqual(e.ok.map((x) => x.key), ["a:" + at(5) + "Gameserver „A“ gestartet", "j:1-2"]);
  assert.deepEqual(e.bad.map((x) => x.key), ["e:" + at(1), "j:1-3"]);
  assert.equal(e.ok[0].neverNew, true);
  // broken feeds give empty tabs
  assert.deepEqual(M.buildEntries({ jobs: "x", actions: [null, 3] }, "y", now), { run: [], ok: [], bad: [] });
  // each tab keeps the newest 40
  const lots = { jobs: Array.from({ length: 50 }, (_, i) => ({ id: "j" + i, status: "done", started: at(100 - i), ended: at(100 - i) })) };
  const ok = M.buildEntries(lots, [], now).ok;
  assert.equal(ok.length, 40);
  assert.equal(ok[0].key, "j:j49");
});

test("new, read and hidden entries; the button by precedence", () => {
  const e = M.buildEntries(feed, errs, now);
  const st = M.normState({ since: now - 3600000 }, now);
  assert.deepEqual(M.buttonState(e, st, now), { count: 1, label: "läuft", cls: "busy" });
  const idle = M.buildEntries({ ...feed, jobs: feed.jobs.slice(1) }, errs, now);
  assert.deepEqual(M.buttonState(idle, st, now), { count: 2, label: "Fehler", cls: "bad" });
  st.read["e:" + at(1)] = now;
  st.read["j:1-3"] = now;
  assert.deepEqual(M.buttonState(idle, st, now), { count: 1, label: "fertig", cls: "good" }, "activity entries are never new");
  assert.equal(M.openingTab(idle, st, now, "run"), "ok");
  st.read["j:1-2"] = now - 11 * 60000;
  assert.deepEqual(M.visible(idle.ok, st, now).map((x) => x.key), [idle.ok[0].key], "read longer than 10 minutes ago: gone");
  st.hide = 30;
  assert.equal(M.visible(idle.ok, st, now).length, 2);
  st.gone[idle.ok[0].key] = now;
  assert.equal(M.visible(idle.ok, st, now).length, 1);
  assert.deepEqual(M.buttonState(idle, st, now), { count: 0, label: "Aktivitäten", cls: "" });
  // history from before the first use never counts as new
  const fresh = M.normState(null, now);
  assert.deepEqual(M.buttonState(idle, fresh, now).cls, "");
});

test("stored state is repaired, maps keep the newest 300 keys", () => {
  assert.deepEqual(M.normState({ read: [], gone: "x", hide: 7, since: -1 }, 5), { read: {}, gone: {}, hide: 10, since: 5 });
  const m = {};
  for (let i = 0; i < 310; i++) m["k" + i] = i;
  const t = M.trimMap(m);
  assert.equal(Object.keys(t).length, 300);
  assert.equal(t.k9, undefined);
  assert.equal(t.k10, 10);
});

test("jobs that stopped running since the last poll", () => {
  const prev = new Set(["1-1", "1-2"]);
  const jobs = [{ id: "1-1", status: "running" }, { id: "1-2", status: "failed" }, { id: "1-3", status: "done" }];
  assert.deepEqual(M.finishedSince(prev, jobs).map((j) => j.id), ["1-2"]);
});

test("the error list keeps the newest 40", () => {
  let list = [];
  for (let i = 0; i < 45; i++) list = pushError(list, "Fehler " + i, "#/x", now + i);
  assert.equal(list.length, MAX_ERRS);
  assert.deepEqual(list[0], { time: new Date(now + 44).toISOString(), text: "Fehler 44", page: "#/x" });
  assert.equal(pushError("kaputt", "a", "", now).length, 1);
});
