// The dashboard: host line, warnings, the four status cards and the product's
// cards, the services table (or the product's main part) and the product's
// section; the whole content reloads every 15 seconds.
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { Panel, state } from "../lib/registry.js";
import { toast } from "../lib/toast.js";
import { fmtBytes, fmtRel, fmtUptime, pct } from "../lib/format.js";
import { errNote, plural, serviceBadge, autostartText } from "../lib/view.js";

export const route = "dashboard";
export const nav = ["dashboard", "Dashboard"];

const REFRESH = 15000;
export const DISK_WARN = 85;

function card(href, title, kind, value, sub) {
  return html`<a class="card scard ${kind}" href="${href}"><span class="scard-label">${title}</span><span class="scard-value">${value}</span><span class="scard-sub">${sub}</span></a>`;
}

// The cards of the status row, from the dashboard record.
export function statusCards(d) {
  const out = [];
  const apt = d.apt;
  if (!apt) {
    out.push(card("#/updates", "Systemupdates", "warn", "Noch nicht geprüft", "Prüfung läuft automatisch alle 12 Std."));
  } else {
    const pk = Array.isArray(apt.packages) ? apt.packages : [];
    const checked = "geprüft " + fmtRel(apt.checked);
    if (!pk.length) {
      out.push(card("#/updates", "Systemupdates", "ok", "Alles aktuell", checked));
    } else {
      const sec = pk.filter((p) => p && p.security).length;
      out.push(card("#/updates", "Systemupdates", sec ? "bad" : "warn", plural(pk.length, "Update", "Updates"),
        sec ? html`<strong>${sec}</strong> ${sec === 1 ? "Sicherheitsupdate" : "Sicherheitsupdates"} · ${checked}` : checked));
    }
  }
  if (apt && apt.reboot_required) out.push(card("#/tools/power", "Neustart", "warn", "Erforderlich", "Ein Update wird erst nach Neustart aktiv"));
  else out.push(card("#/tools/power", "Neustart", "ok", "Nicht nötig", "läuft seit " + fmtUptime(d.sys && d.sys.uptime_sec)));

  const sv = Array.isArray(d.services) ? d.services : null;
  if (!sv) {
    out.push(card("#/services", "Dienste", "bad", "Agent fehlt", "Der Agent antwortet nicht."));
  } else {
    const stopped = sv.filter((s) => s.active !== "active");
    if (stopped.length) {
      out.push(card("#/services", "Dienste", "bad", stopped.length + " von " + sv.length + " gestoppt", stopped.map((s) => s.name).join(", ")));
    } else {
      out.push(card("#/services", "Dienste", "ok", "Alle " + sv.length + " laufen", sv.slice(0, 3).map((s) => s.name).join(", ")));
    }
  }

  const pu = d.panel_update || {};
  const steps = Array.isArray(pu.steps) ? pu.steps : [];
  const name = state.info.name;
  if (steps.length) {
    out.push(card("#/updates", name, "warn", html`Update <span class="scard-ver">${(pu.latest && pu.latest.version) || steps[steps.length - 1].version}</span>`,
      "installiert: " + d.version + " (Stand " + d.level + ")"));
  } else {
    const current = pu.checked && !String(pu.checked).startsWith("0001-") && !pu.error;
    out.push(card("#/updates", name, "ok", "Version " + d.version, "Stand " + d.level + (current ? " · aktuell" : "")));
  }
  return out;
}

export function servicesTable(list, noTitle) {
  if (!Array.isArray(list)) return "";
  return html`<section class="dash-section">${noTitle ? "" : html`<h2 class="section-title">Dienste</h2>`}<div class="card table-card"><div class="dt-wrap"><table class="table">
<thead><tr><th scope="col">Dienst</th><th scope="col">Status</th><th scope="col">Autostart</th><th scope="col"><span class="sr-only">Aktion</span></th></tr></thead>
<tbody>${list.length ? list.map((s) => html`<tr><td><a href="#/services/${encodeURIComponent(s.name)}">${s.name}</a></td><td>${serviceBadge(s.active)}</td><td>${autostartText(s.enabled)}</td>
<td class="cell-act">${s.active === "active"
    ? html`<button type="button" class="btn small" data-svc="${s.name}" data-op="restart">Neu starten</button>`
    : html`<button type="button" class="btn small primary" data-svc="${s.name}" data-op="start">Starten</button>`}</td></tr>`)
    : html`<tr><td colspan="4" class="dt-empty">Keine Dienste.</td></tr>`}</tbody></table></div></div></section>`;
}

// Runs a start or restart and names the outcome; shared with the services pages.
export async function serviceAction(name, op) {
  await api("POST", "/api/services/action", { name, op });
  toast("Dienst " + name + (op === "start" ? " gestartet" : " neu gestartet"));
}

function hook(fn, d) {
  try { return typeof fn === "function" ? fn(d) || "" : ""; } catch (e) { return ""; }
}

function content(d) {
  const sys = d.sys || {};
  const notes = [];
  if (d.agent_error) notes.push(html`<div class="note bad" role="alert">${d.agent_error}</div>`);
  const used = pct(sys.disk_used, sys.disk_total);
  if (sys.disk_total > 0 && used >= DISK_WARN) {
    notes.push(html`<div class="note bad" role="alert">Speicherplatz fast voll: ${Math.floor(used)} % belegt, nur noch ${fmtBytes(sys.disk_total - sys.disk_used)} frei. <a href="#/stats">Statistik ansehen</a></div>`);
  }
  const grid = hook(Panel.statCard, d);
  return html`${notes}
<div class="section-head"><h2 class="section-title">Server-Status</h2><a href="#/stats">Statistik →</a></div>
<div class="scards">${statusCards(d)}</div>
${String(grid) ? html`<div class="stat-grid">${grid}</div>` : ""}
${servicesTable(d.services)}`;
}

export function hostLine(sys) {
  const s = sys || {};
  return [s.hostname, s.os || "Linux", s.kernel ? "Kernel " + s.kernel : ""].filter(Boolean).join(" · ");
}

export function mount(ctx) {
  const page = ctx.shell(html`<div class="page-head"><div><h1 class="page-title">Dashboard</h1><p class="muted" id="dash-host"></p></div></div>
<div id="dash" aria-live="polite"><div class="card muted">Lade …</div></div>`);
  const box = $("#dash", page);
  async function load() {
    const d = await api("GET", "/api/dashboard");
    if (!ctx.alive) return;
    $("#dash-host", page).textContent = hostLine(d.sys);
    setHTML(box, content(d || {}));
  }
  on(box, "click", "button[data-svc]", async (ev, b) => {
    b.disabled = true;
    try {
      await serviceAction(b.dataset.svc, b.dataset.op);
    } catch (e) {
      toast(e.message, true);
    }
    load().catch(() => {});
  });
  return load()
    .catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); })
    .finally(() => ctx.every(REFRESH, load));
}
