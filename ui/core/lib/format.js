// Pure formatting helpers: German number and time forms used across views.

const ZERO_TIME = "0001-01-01";

// A time from the API, or null when missing or never set.
export function parseTime(t) {
  if (t == null || t === "") return null;
  if (typeof t === "string" && t.startsWith(ZERO_TIME)) return null;
  const d = t instanceof Date ? t : new Date(t);
  return isNaN(d.getTime()) ? null : d;
}

function comma(n, digits) { return n.toFixed(digits).replace(".", ","); }

// Steps of 1024; one decimal from GB on, none below.
export function fmtBytes(n) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n) || 0;
  if (v < 0) v = 0;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i >= 3 ? comma(v, 1) : String(Math.round(v))) + " " + units[i];
}

function two(n) { return String(n).padStart(2, "0"); }

// The server's time zone (the panel says it with the user): times of the
// server are shown in it, not in the browser's, and labelled with it.
let serverZone = "";
export function setServerZone(zone) {
  serverZone = "";
  if (typeof zone !== "string" || !zone) return;
  try {
    new Intl.DateTimeFormat("de-DE", { timeZone: zone });
    serverZone = zone;
  } catch (e) { /* a zone this browser does not know: its own is used */ }
}
export function getServerZone() { return serverZone; }

// The parts of d in the given zone (or the browser's).
export function zoneParts(d, zone) {
  if (!zone) {
    return { day: two(d.getDate()), month: two(d.getMonth() + 1), year: String(d.getFullYear()),
      hour: two(d.getHours()), minute: two(d.getMinutes()), second: two(d.getSeconds()), label: "" };
  }
  const f = new Intl.DateTimeFormat("de-DE", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23", timeZoneName: "short" });
  const p = {};
  for (const x of f.formatToParts(d)) p[x.type] = x.value;
  return { day: p.day, month: p.month, year: p.year, hour: p.hour, minute: p.minute, second: p.second, label: p.timeZoneName || zone };
}

// "16.12.2026, 14:05", followed by the server zone's short name once the
// panel told it ("16.12.2026, 14:05 MEZ"); "–" for a missing time.
export function fmtDate(t, zone) {
  const d = parseTime(t);
  if (!d) return "–";
  const p = zoneParts(d, zone === undefined ? serverZone : zone);
  return p.day + "." + p.month + "." + p.year + ", " + p.hour + ":" + p.minute + (p.label ? " " + p.label : "");
}

// "gerade eben", "vor 5 Min.", "vor 3 Std.", "vor 2 Tag(en)"; "nie" when missing.
export function fmtRel(t, now) {
  const d = parseTime(t);
  if (!d) return "nie";
  const min = ((now == null ? Date.now() : Number(now)) - d.getTime()) / 60000;
  if (min < 1) return "gerade eben";
  if (min < 60) return "vor " + Math.round(min) + " Min.";
  if (min < 1440) return "vor " + Math.round(min / 60) + " Std.";
  return "vor " + Math.round(min / 1440) + " Tag(en)";
}

// A running time in seconds: whole days ("1 Tag", "3 Tage"), below a day whole hours.
export function fmtUptime(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  const days = Math.floor(s / 86400);
  if (days >= 1) return days + (days === 1 ? " Tag" : " Tage");
  return Math.floor(s / 3600) + " Std.";
}

// Running time since a start time, for the job list: "12 s", "4 Min.", "2 Std. 5 Min.".
export function fmtSince(t, now) {
  const d = parseTime(t);
  if (!d) return "–";
  const s = Math.max(0, Math.floor(((now == null ? Date.now() : Number(now)) - d.getTime()) / 1000));
  if (s < 60) return s + " s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + " Min.";
  return Math.floor(m / 60) + " Std. " + (m % 60) + " Min.";
}

// Part of whole in percent, 0 to 100.
export function pct(part, whole) {
  const p = Number(part), w = Number(whole);
  if (!(w > 0) || !(p > 0)) return 0;
  return Math.min(100, (p / w) * 100);
}

// Style of a bar at the given percentage: "", "warn" (80–91) or "bad" (92+).
export function barLevel(p) {
  const v = Number(p) || 0;
  if (v >= 92) return "bad";
  if (v >= 80) return "warn";
  return "";
}
