// One server: status, console with log and command line, players, resources,
// details, the buttons that start, stop, restart and delete it, and the
// backups, files, settings and players tabs.
import { html, setHTML, $, api, toast, confirmBox, icon, fmtDate, state } from "/lib/panel.js";
import { typeName, statusBadge, address, memLine, runningFor, cleanID, pendingOps, serverAction, transitional } from "./common.js";
import { mountBackups } from "./backups.js";
import { mountFiles } from "./files.js";
import { mountSettings } from "./settings.js";
import { mountPlayers } from "./players.js";
import { consoleMarkup, mountConsole } from "./console.js";

export const route = "server";
export const navActive = "servers";

const OPS = {
  start: "Server startet",
  stop: "Server wird gestoppt",
  restart: "Server startet neu",
};

// The tabs of the page: name, label and what draws it (the console is the
// page itself).
const TABS = [
  ["console", "Konsole"],
  ["backups", "Sicherungen", mountBackups],
  ["files", "Dateien", mountFiles],
  ["settings", "Einstellungen", mountSettings],
  ["players", "Spieler", mountPlayers],
];

export function playersView(d) {
  const active = d.server && d.server.status && d.server.status.active === "active";
  const p = d.players;
  const head = p ? "Spieler online · " + (Number(p.online) || 0) + " / " + (Number(p.max) || 0) : "Spieler";
  const names = p && Array.isArray(p.names) ? p.names : [];
  let body;
  if (!active) body = html`<p class="muted">Server ist gestoppt</p>`;
  else if (!names.length) body = html`<p class="muted">Niemand online</p>`;
  else body = html`<div class="chips">${names.map((n) => html`<span class="chip">${n}</span>`)}</div>`;
  return { head, body };
}

// The card of a server that systemd stopped after a crash loop: when, why,
// the last lines of its output, and what "Starten" does.
export function crashLoopCard(l) {
  return html`<h2 class="card-title">Absturzschleife</h2>
<p>Der Server ist wiederholt abgestürzt und wurde am ${fmtDate(l.time)} gestoppt, damit er nicht endlos neu startet.</p>
<dl class="kv-list"><dt>Ursache</dt><dd>${l.cause || "unbekannt"}</dd></dl>
<h3 class="gs-loop-head">Letzte Ausgabe</h3>
<pre class="gs-loop-log" tabindex="0" aria-label="Letzte Ausgabe vor dem Stopp">${l.log || "Keine Ausgabe."}</pre>
<p class="muted">„Starten“ setzt die Sperre zurück und versucht es erneut.</p>`;
}

export function mount(ctx) {
  const id = cleanID(ctx.args[0]);
  const base = "/api/game/servers/" + id;
  const page = ctx.shell(html`<a class="back" href="#/servers">← Alle Gameserver</a><div id="gs-detail"><p class="muted">Lade …</p></div>`);
  const box = $("#gs-detail", page);
  let server = null;

  function build() {
    setHTML(box, html`<div class="page-head gs-detail-head">
<div><h1 class="page-title"><span id="sv-name"></span> <span id="sv-badge"></span></h1><div class="gs-addr mono" id="sv-addr"></div></div>
<div class="btn-row"><button type="button" class="btn primary" data-op="start" id="sv-start">${icon("play")}Starten</button>
<button type="button" class="btn" data-op="restart" id="sv-restart">${icon("restart")}Neu starten</button>
<button type="button" class="btn" data-op="stop" id="sv-stop">${icon("stop")}Stoppen</button></div></div>
<div class="gs-tabs" role="tablist">${TABS.map(([t, label], i) => html`<button type="button" role="tab" class="gs-tab${i ? "" : " active"}" id="sv-tab-${t}" aria-selected="${i ? "false" : "true"}">${label}</button>`)}</div>
<section class="card gs-loop-card" id="sv-loop" hidden aria-label="Absturzschleife"></section>
${TABS.slice(1).map(([t]) => html`<div id="sv-pane-${t}" role="tabpanel" aria-labelledby="sv-tab-${t}" hidden></div>`)}
<div class="gs-layout" id="sv-main">
<section class="card console" aria-label="Konsole" id="sv-console">${consoleMarkup()}</section>
<div class="gs-side">
<section class="card"><h2 class="card-title">Ressourcen</h2><div id="sv-mem"></div><div class="kv"><span class="muted">Läuft seit</span><span id="sv-since"></span></div></section>
<section class="card"><h2 class="card-title" id="sv-players-head">Spieler</h2><div id="sv-players"></div></section>
<section class="card"><h2 class="card-title">Details</h2><dl class="kv-list" id="sv-details"></dl>
<button type="button" class="btn danger full" id="sv-delete">${icon("trash")}Server löschen</button></section>
</div></div>`);
    for (const b of box.querySelectorAll("button[data-op]")) b.addEventListener("click", () => act(b.dataset.op));
    mountConsole($("#sv-console", box), id, ctx);
    $("#sv-delete", box).addEventListener("click", remove);
    for (const [t] of TABS) $("#sv-tab-" + t, box).addEventListener("click", () => showTab(t));
  }

  // Each tab but the console is drawn when first shown.
  const shown = new Set();
  function showTab(tab) {
    $("#sv-main", box).hidden = tab !== "console";
    for (const [t, , mountTab] of TABS) {
      const on = t === tab;
      if (mountTab) $("#sv-pane-" + t, box).hidden = !on;
      $("#sv-tab-" + t, box).classList.toggle("active", on);
      $("#sv-tab-" + t, box).setAttribute("aria-selected", String(on));
      if (on && mountTab && !shown.has(t) && server) {
        shown.add(t);
        mountTab($("#sv-pane-" + t, box), server, ctx);
      }
    }
  }

  function update(d) {
    const s = d.server;
    server = s;
    const st = s.status || {};
    const active = st.active === "active";
    const op = pendingOps.get(s.id);
    const [kind, text] = statusBadge(st.active, st.crashloop, op);
    const loop = $("#sv-loop", box);
    loop.hidden = !st.crashloop;
    setHTML(loop, st.crashloop ? crashLoopCard(st.crashloop) : "");
    $("#sv-name", box).textContent = s.name;
    // the browser's tab names the server
    if (ctx.alive) document.title = (state.info.name || "Panel") + " – " + s.name;
    const b = $("#sv-badge", box);
    b.className = "badge " + kind;
    b.textContent = text;
    $("#sv-addr", box).textContent = address(location.hostname, s.port);
    $("#sv-start", box).hidden = active;
    $("#sv-stop", box).hidden = !active;
    $("#sv-restart", box).hidden = !active;
    // no second action while one runs or systemd is between two states
    for (const b of box.querySelectorAll("button[data-op]")) {
      if (b.getAttribute("aria-busy") !== "true") b.disabled = !!op || transitional(st.active);
    }
    setHTML($("#sv-mem", box), memLine(st, s.ram));
    $("#sv-since", box).textContent = active ? runningFor(st.since) : "–";
    const p = playersView(d);
    $("#sv-players-head", box).textContent = p.head;
    setHTML($("#sv-players", box), p.body);
    setHTML($("#sv-details", box), html`<dt>Typ</dt><dd>${typeName(s.game)} ${s.version}</dd>
<dt>Port</dt><dd class="mono">${s.port}</dd><dt>Speicherlimit</dt><dd>${(Number(s.ram) || 0) / 1024} GB</dd>
<dt>Server-ID</dt><dd class="mono">${s.id}</dd>`);
  }

  let lastPlayers;
  async function loadDetail() {
    const d = await api("GET", base);
    if (!ctx.alive) return null;
    if (!server) build();
    lastPlayers = d.players;
    update(d);
    return d;
  }

  async function act(op) {
    const request = serverAction(id, op);
    if (server) update({ server, players: lastPlayers });
    try {
      await request;
      toast(OPS[op]);
    } catch (e) {
      toast(e.message, true);
    }
    if (!ctx.alive) return;
    // until systemd reports the end, the page asks every second
    for (let i = 0; i < 60 && ctx.alive; i++) {
      const d = await loadDetail().catch(() => null);
      if (!d || !transitional(((d.server || {}).status || {}).active)) break;
      await new Promise((r) => ctx.after(1000, r));
    }
  }

  async function remove() {
    const ok = await confirmBox("Gameserver löschen",
      html`<strong>${server.name}</strong> wird gestoppt und entfernt. Die Dateien (inkl. Welt) werden archiviert, nicht sofort gelöscht.`,
      "Endgültig entfernen", true);
    if (!ok) return;
    let res;
    try {
      res = await api("DELETE", base);
    } catch (e) {
      toast(e.message, true);
      return;
    }
    toast(res && res.archive ? "Server entfernt – archiviert unter " + res.archive : "Server entfernt");
    location.hash = "#/servers";
  }

  return (async () => {
    try {
      await loadDetail();
    } catch (e) {
      if (ctx.alive) setHTML(box, html`<div class="note bad">${e.message}</div>`);
      return;
    }
    ctx.every(10000, loadDetail);
  })();
}
