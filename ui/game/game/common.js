// Shared pieces of the game-server pages: names, badges, times and addresses.
import { html, badge, bar, fmtBytes, fmtDate, pct, api } from "/lib/panel.js";

const TYPE_NAMES = { paper: "Paper", vanilla: "Vanilla" };

export function typeName(game) {
  return Object.prototype.hasOwnProperty.call(TYPE_NAMES, game) ? TYPE_NAMES[game] : String(game || "");
}

// The letter of a server's tile; "?" for a type without a display name.
export function typeLetter(game) {
  return Object.prototype.hasOwnProperty.call(TYPE_NAMES, game) ? TYPE_NAMES[game][0] : "?";
}

const BADGES = {
  active: ["ok", "läuft"],
  activating: ["info", "startet"],
  deactivating: ["warn", "stoppt"],
  failed: ["bad", "abgestürzt"],
  inactive: ["plain", "gestoppt"],
};

// Start, stop and restart sent from this page and not yet answered, by
// server id: the list and the detail show the same in-between state until
// the agent reports that systemd is done.
export const pendingOps = new Map();
const PENDING = {
  start: ["info", "wird gestartet …"],
  stop: ["warn", "wird gestoppt …"],
  restart: ["info", "wird neu gestartet …"],
};

// Whether systemd is still between two states.
export function transitional(active) {
  return active === "activating" || active === "deactivating" || active === "reloading";
}

// Sends start, stop or restart for a server; pendingOps holds it meanwhile.
export async function serverAction(id, op) {
  pendingOps.set(id, op);
  try {
    return await api("POST", "/api/game/servers/" + encodeURIComponent(id) + "/action", { op });
  } finally {
    pendingOps.delete(id);
  }
}

// crashloop: the status's crash loop, which wins over the unit's state;
// op: an action of this page still running.
export function statusBadge(active, crashloop, op) {
  if (op && PENDING[op]) return PENDING[op];
  if (crashloop) return ["bad", "Absturzschleife"];
  const a = active == null ? "" : String(active);
  if (a === "") return ["plain", "unbekannt"];
  return Object.prototype.hasOwnProperty.call(BADGES, a) ? BADGES[a] : ["plain", a];
}

export function statusBadgeHTML(status, op) {
  const st = status || {};
  const [kind, text] = statusBadge(st.active, st.crashloop, op);
  return badge(kind, text);
}

// The short line of a server in a crash loop (list card, dashboard): since
// when it stands still and why; "" without a loop.
export function crashLoopText(status) {
  const l = status && status.crashloop;
  if (!l) return "";
  return "Nach wiederholten Abstürzen gestoppt (" + fmtDate(l.time) + ")" + (l.cause ? ": " + l.cause : "");
}

// "42 Min.", "1 Std. 1 Min.", "1 Tage"; "–" without a start time.
export function runningFor(since, now) {
  if (!since) return "–";
  const t = new Date(since).getTime();
  if (isNaN(t)) return "–";
  const min = Math.max(0, Math.floor(((now == null ? Date.now() : Number(now)) - t) / 60000));
  if (min < 60) return min + " Min.";
  if (min < 1440) return Math.floor(min / 60) + " Std. " + (min % 60) + " Min.";
  return Math.floor(min / 1440) + " Tage";
}

// host: the host name under which the browser reached the panel.
export function address(host, port) {
  return String(host || "") + ":" + port;
}

export function memParts(status, ramMiB) {
  const used = (status && Number(status.memory)) || 0;
  const limit = (Number(ramMiB) || 0) * 1048576;
  return { text: fmtBytes(used) + " / " + fmtBytes(limit), pct: Math.min(100, pct(used, limit)) };
}

export function memLine(status, ramMiB) {
  const m = memParts(status, ramMiB);
  return html`<div class="mem"><div class="mem-row"><span class="muted">RAM</span><span class="mem-text">${m.text}</span></div>${bar(m.pct, "Arbeitsspeicher " + Math.round(m.pct) + " %")}</div>`;
}

// Only letters a–z and digits survive: the ID goes into API paths.
export function cleanID(s) {
  return String(s || "").replace(/[^a-z0-9]/g, "");
}
