// The activity window's model, free of the page: which entries each tab
// holds, which are new or hidden, and what the button says.
import { parseTime } from "./format.js";

export const STATE_KEY = "act-state";
export const MAX_ENTRIES = 40;
export const MAX_KEYS = 300;
export const HIDE_CHOICES = [2, 5, 10, 30, 60];
const HOUR = 3600 * 1000;

function ms(t) {
  const d = parseTime(t);
  return d ? d.getTime() : 0;
}

// A usable state whatever storage held.
export function normState(s, now) {
  const o = s && typeof s === "object" ? s : {};
  const map = (m) => (m && typeof m === "object" && !Array.isArray(m) ? m : {});
  return {
    read: map(o.read),
    gone: map(o.gone),
    hide: HIDE_CHOICES.includes(o.hide) ? o.hide : 10,
    since: typeof o.since === "number" && o.since > 0 ? o.since : now,
  };
}

// Keeps the newest `max` keys of a key -> time map.
export function trimMap(m, max = MAX_KEYS) {
  const keys = Object.keys(m);
  if (keys.length <= max) return m;
  keys.sort((a, b) => (m[b] || 0) - (m[a] || 0));
  const out = {};
  for (const k of keys.slice(0, max)) out[k] = m[k];
  return out;
}

const byTime = (a, b) => b.time - a.time;

// feed: {jobs, actions} of the activity feed; errs: the client-side error list.
export function buildEntries(feed, errs, now) {
  const jobs = Array.isArray(feed && feed.jobs) ? feed.jobs : [];
  const actions = Array.isArray(feed && feed.actions) ? feed.actions : [];
  const run = [], ok = [], bad = [];
  for (const j of jobs) {
    if (!j || typeof j !== "object") continue;
    const key = "j:" + j.id;
    if (j.status === "running") run.push({ key, time: ms(j.started), kind: "job", job: j });
    else if (j.status === "done") ok.push({ key, time: ms(j.ended) || ms(j.started), kind: "job", job: j });
    else bad.push({ key, time: ms(j.ended) || ms(j.started), kind: "job", job: j });
  }
  for (const a of actions) {
    if (!a || typeof a.text !== "string") continue;
    const t = ms(a.time);
    if (now - t > HOUR || /^(Anmeldung|Abmeldung)/.test(a.text)) continue;
    ok.push({ key: "a:" + a.time + a.text, time: t, kind: "act", act: a, neverNew: true });
  }
  for (const e of Array.isArray(errs) ? errs : []) {
    if (!e || typeof e.text !== "string") continue;
    bad.push({ key: "e:" + e.time, time: ms(e.time), kind: "err", err: e });
  }
  const cut = (l) => l.sort(byTime).slice(0, MAX_ENTRIES);
  return { run: cut(run), ok: cut(ok), bad: cut(bad) };
}

export function isNew(e, st) {
  return !e.neverNew && !st.read[e.key] && e.time > st.since;
}

export function visible(list, st, now) {
  return list.filter((e) => !st.gone[e.key] && !(st.read[e.key] && now - st.read[e.key] > st.hide * 60000));
}

// The button: count and label by precedence, and its style.
export function buttonState(entries, st, now) {
  const running = entries.run.length;
  if (running) return { count: running, label: "läuft", cls: "busy" };
  const errs = visible(entries.bad, st, now).filter((e) => isNew(e, st)).length;
  if (errs) return { count: errs, label: "Fehler", cls: "bad" };
  const oks = visible(entries.ok, st, now).filter((e) => isNew(e, st)).length;
  if (oks) return { count: oks, label: "fertig", cls: "good" };
  return { count: 0, label: "Aktivitäten", cls: "" };
}

// The tab to show when the panel opens.
export function openingTab(entries, st, now, current) {
  const b = buttonState(entries, st, now);
  if (b.cls === "busy") return "run";
  if (b.cls === "bad") return "bad";
  if (b.cls === "good") return "ok";
  return current || "run";
}

// Jobs that were running at the previous poll and are not now.
export function finishedSince(prevRunning, jobs) {
  const out = [];
  for (const j of Array.isArray(jobs) ? jobs : []) {
    if (j && prevRunning.has(j.id) && j.status !== "running") out.push(j);
  }
  return out;
}
