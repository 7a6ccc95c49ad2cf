// The game product's part of the browser application: its navigation group,
// its views and its dashboard card, registered before the start.
import { Panel, html, fmtUptime, fmtRel } from "/lib/panel.js";
import * as servers from "/game/servers.js";
import * as server from "/game/server.js";
import * as images from "/game/images.js";
import * as java from "/game/java.js";

Panel.navProduct = [["GAMESERVER"], servers.nav, images.nav, java.nav];
Panel.views = { ...Panel.views, servers, server, images, java };
Panel.statCard = (d) => {
  const g = (d && d.game) || {};
  const backups = Array.isArray(g.backups) ? g.backups : [];
  const loops = Array.isArray(g.crashloops) ? g.crashloops : [];
  return html`<div class="card stat"><div class="stat-label">Gameserver</div><div class="stat-value">${Number(g.running) || 0} / ${Number(g.total) || 0}</div>
<div class="muted">laufen gerade · Laufzeit Server ${fmtUptime(d && d.sys && d.sys.uptime_sec)}</div>${loops.map(loopLine)}${backups.map(backupLine)}</div>`;
};

// One server's newest backup on the dashboard; a failed scheduled one warns.
export function backupLine(b) {
  return html`<div class="bk-line" data-id="${b.id}"><span>${b.name}</span><span class="${b.error ? "bad" : "muted"}">${b.error
    ? html`<span class="badge bad" title="${b.error}">Sicherung fehlgeschlagen</span>`
    : b.last ? "Sicherung " + fmtRel(b.last) : "noch keine Sicherung"}</span></div>`;
}

// A server that stands still after a crash loop, with a link to its page.
export function loopLine(l) {
  return html`<div class="bk-line gs-loop-line" data-id="${l.id}"><a href="#/server/${encodeURIComponent(l.id)}">${l.name}</a><span class="badge bad" title="${l.cause || ""}">Absturzschleife</span></div>`;
}
