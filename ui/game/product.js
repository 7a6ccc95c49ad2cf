// The game product's part of the browser application: its navigation group,
// its views and its dashboard card, registered before the start.
import { Panel, html, fmtUptime } from "/lib/panel.js";
import * as servers from "/game/servers.js";
import * as server from "/game/server.js";
import * as images from "/game/images.js";
import * as java from "/game/java.js";

Panel.navProduct = [["GAMESERVER"], servers.nav, images.nav, java.nav];
Panel.views = { ...Panel.views, servers, server, images, java };
Panel.statCard = (d) => {
  const g = (d && d.game) || {};
  return html`<div class="card stat"><div class="stat-label">Gameserver</div><div class="stat-value">${Number(g.running) || 0} / ${Number(g.total) || 0}</div>
<div class="muted">laufen gerade · Laufzeit Server ${fmtUptime(d && d.sys && d.sys.uptime_sec)}</div></div>`;
};
