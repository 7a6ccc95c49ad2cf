// Server information: the system, its time and name servers, and its IP
// addresses.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { fmtBytes, fmtDate, fmtUptime, pct } from "../lib/format.js";
import { pageHead, firstLoad } from "../lib/view.js";
import { getServerZone, zoneParts } from "../lib/format.js";

export const route = "sysinfo";

function kv(rows) {
  return html`<dl class="kv-list">${rows.filter(Boolean).map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}</dl>`;
}

// "synchron", "läuft" or "aus"; a dash when the system did not say.
export function ntpText(t) {
  if (!t || typeof t.ntp !== "boolean") return "–";
  if (t.synced) return "synchron";
  return t.ntp ? "läuft" : "aus";
}

// "Donnerstag, 17. Dezember 2026, 11:15 MEZ" in the given zone (default the
// server's), labelled with it.
export function longDate(t, zone) {
  const d = t ? new Date(t) : null;
  if (!d || isNaN(d.getTime())) return "–";
  let z = zone === undefined ? getServerZone() : zone;
  try {
    new Intl.DateTimeFormat("de-DE", { timeZone: z || undefined });
  } catch (e) {
    z = "";
  }
  const o = z ? { timeZone: z } : {};
  const label = z ? " " + zoneParts(d, z).label : "";
  return d.toLocaleDateString("de-DE", { ...o, weekday: "long", day: "numeric", month: "long", year: "numeric" }) + ", " +
    d.toLocaleTimeString("de-DE", { ...o, hour: "2-digit", minute: "2-digit" }) + label;
}

function content(d) {
  const s = d.sys || {}, p = d.panel || {}, t = d.time || {};
  const host = d.fqdn && d.fqdn !== d.hostname ? html`${d.hostname} <span class="muted">(${d.fqdn})</span>` : d.hostname || "–";
  const ips = Array.isArray(d.ips) ? d.ips : [];
  const dns = Array.isArray(d.dns) ? d.dns : [];
  return html`<div class="grid2">
<section class="card"><h2 class="card-title">System</h2>${kv([
    ["Hostname", host],
    ["Betriebssystem", d.os || s.os || "Linux"],
    ["Kernel", [d.kernel || s.kernel, d.arch].filter(Boolean).join(" · ")],
    ["Prozessor", (d.cpu || "–") + " · " + (d.cores || s.cpus || 0) + " Kerne"],
    ["Arbeitsspeicher", fmtBytes(s.mem_used) + " von " + fmtBytes(s.mem_total) + (s.swap_total ? " · Swap " + fmtBytes(s.swap_used) + " von " + fmtBytes(s.swap_total) : " · kein Swap")],
    ["Festplatte", fmtBytes(s.disk_used) + " von " + fmtBytes(s.disk_total) + " (" + Math.round(pct(s.disk_used, s.disk_total)) + " %)"],
    ["Virtualisierung", d.virt || "–"],
    ["Gestartet", fmtDate(d.boot) + " · läuft seit " + fmtUptime(s.uptime_sec)],
    ["Panel", html`${p.name || ""} ${p.version || ""} · <a href="#/changelog">Stand ${p.level || ""}</a>`],
  ])}</section>
<div class="stack">
<section class="card"><div class="card-head"><h2 class="card-title">Zeit</h2><a href="#/tools/time">Ändern</a></div>${kv([
    ["Serverzeit", longDate(t.now)], ["Zeitzone", t.timezone || "–"], ["Zeitsynchronisation", ntpText(t)]])}</section>
<section class="card"><div class="card-head"><h2 class="card-title">DNS-Server</h2><a href="#/tools/dns">Ändern</a></div>
${dns.length ? html`<ul class="plain-list mono">${dns.map((x) => html`<li>${x}</li>`)}</ul>` : html`<p class="muted">Keine Nameserver eingetragen.</p>`}
<p class="muted small">verwaltet über ${d.dns_managed || "–"}</p></section></div></div>
<section class="card block"><h2 class="card-title">IP-Adressen</h2><div class="dt-wrap"><table class="table">
<thead><tr><th scope="col">Adresse</th><th scope="col">Schnittstelle</th><th scope="col">Typ</th><th scope="col">Bereich</th></tr></thead>
<tbody>${ips.length ? ips.map((a) => html`<tr><td class="mono">${a.addr}</td><td>${a.iface}</td><td>${a.v6 ? "IPv6" : "IPv4"}</td>
<td>${a.scope === "öffentlich" ? html`<span class="badge ok">öffentlich</span>` : a.scope}</td></tr>`) : html`<tr><td colspan="4" class="dt-empty">Keine Adressen.</td></tr>`}</tbody></table></div></section>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Server-Info", "Hardware, Betriebssystem, Zeit und Netzwerk dieses Servers.")}<div id="si"><div class="card muted">Lade …</div></div>`);
  const box = $("#si", page);
  return firstLoad(ctx, box, async () => {
    const d = await api("GET", "/api/system/info");
    if (ctx.alive) setHTML(box, content(d || {}));
  });
}
