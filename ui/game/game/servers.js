// The server list: one card per server with its live status, refreshed every
// 10 seconds, and the entry to the create dialog.
import { html, setHTML, $, api, toast, icon } from "/lib/panel.js";
import { typeName, typeLetter, statusBadgeHTML, crashLoopText, address, memLine, pendingOps, serverAction, transitional } from "./common.js";
import { createDialog } from "./create.js";

export const route = "servers";
export const nav = ["servers", "Gameserver", "servers"];

export function serverCard(s, host) {
  const st = s.status || {};
  const active = st.active === "active";
  const op = pendingOps.get(s.id);
  return html`<article class="card gs-card" data-id="${s.id}">
<div class="gs-head"><div class="gs-tile" aria-hidden="true">${typeLetter(s.game)}</div>
<div class="gs-title"><strong class="gs-name">${s.name}</strong><div class="muted gs-sub">Minecraft ${typeName(s.game)} ${s.version}</div></div><span class="gs-badge">${statusBadgeHTML(st, op)}</span></div>
<div class="gs-addr mono">${address(host, s.port)}</div>
${st.crashloop ? html`<div class="note bad gs-loop">${crashLoopText(st)}. „Starten“ versucht es erneut.</div>` : ""}
${memLine(st, s.ram)}
<div class="gs-actions"><a class="btn" href="#/server/${s.id}">Verwalten</a>${active
    ? html`<button type="button" class="btn" data-op="stop" data-id="${s.id}"${op || transitional(st.active) ? html` disabled` : ""}>${icon("stop")}Stoppen</button>`
    : html`<button type="button" class="btn primary" data-op="start" data-id="${s.id}"${op || transitional(st.active) ? html` disabled` : ""}>${icon("play")}Starten</button>`}</div>
</article>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`<div class="page-head"><h1 class="page-title">Gameserver</h1>
<button type="button" class="btn primary" id="gs-create">+ Gameserver erstellen</button></div>
<div class="gs-grid" id="gs-grid"><div class="card muted">Lade …</div></div>`);
  const grid = $("#gs-grid", page);
  let data = null;
  const list = () => (data && Array.isArray(data.servers) ? data.servers : []);

  async function load() {
    const d = await api("GET", "/api/game/servers");
    if (!ctx.alive) return;
    data = d;
    const servers = list();
    setHTML(grid, servers.length
      ? html`${servers.map((s) => serverCard(s, location.hostname))}`
      : html`<div class="card empty-state">Noch keine Gameserver. Erstelle oben deinen ersten Minecraft-Server.</div>`);
  }

  grid.addEventListener("click", async (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest("button[data-op]") : null;
    if (!b) return;
    const id = b.dataset.id;
    const request = serverAction(id, b.dataset.op);
    // the card shows the in-between state at once
    const card = b.closest(".gs-card");
    const st = data && Array.isArray(data.servers) ? (data.servers.find((s) => s.id === id) || {}).status : null;
    if (card) setHTML($(".gs-badge", card), statusBadgeHTML(st, b.dataset.op));
    try {
      await request;
    } catch (e) {
      toast(e.message, true);
    }
    if (!ctx.alive) return;
    await load().catch(() => {});
    if (list().some((s) => transitional((s.status || {}).active))) ctx.after(1000, () => load().catch(() => {}));
  });
  $("#gs-create", page).addEventListener("click", () => createDialog(data, () => load().catch(() => {})));

  return load()
    .catch((e) => { if (ctx.alive) setHTML(grid, html`<div class="note bad">${e.message}</div>`); })
    .finally(() => ctx.every(10000, load));
}
