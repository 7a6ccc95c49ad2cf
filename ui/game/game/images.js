// The vendor's images: ready-made server templates, each one click away from
// a new server.
import { html, setHTML, $, api, fmtBytes } from "/lib/panel.js";
import { createDialog } from "./create.js";

export const route = "images";
export const nav = ["images", "Images", "components"];

function imageCard(img) {
  const pic = img.picture
    ? html`<img class="img-pic" src="/api/game/images/${encodeURIComponent(img.id)}/bild" alt="" loading="lazy">`
    : html`<div class="img-pic img-ph" aria-hidden="true">${img.game_name}</div>`;
  return html`<article class="card img-card">${pic}<div class="img-body">
<strong class="img-name">${img.name}</strong><div class="muted">${img.game_name} ${img.version || ""} · ${fmtBytes(img.size)}</div>
${img.description ? html`<p class="img-desc">${img.description}</p>` : ""}
<button type="button" class="btn primary" data-image="${img.id}">Server mit diesem Image erstellen</button></div></article>`;
}

// Only web addresses become links; anything else in the vendor's reply is dropped.
export function siteLink(site) {
  const s = String(site || "").replace(/\/+$/, "");
  return /^https?:\/\//i.test(s) ? s + "/images" : "";
}

export function mount(ctx) {
  const page = ctx.shell(html`<div class="page-head"><div><h1 class="page-title">Images</h1>
<p class="muted">Fertige Gameserver-Vorlagen vom Image-Server – mit einem Klick als neuer Server</p></div>
<a class="btn" id="img-site" target="_blank" rel="noopener noreferrer" hidden>Image-Server ↗</a></div>
<div class="gs-grid" id="img-grid"><div class="card muted">Lade …</div></div>`);
  const grid = $("#img-grid", page);
  let list = null;
  grid.addEventListener("click", (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest("button[data-image]") : null;
    if (b) createDialog(list, () => { location.hash = "#/servers"; }, b.dataset.image);
  });
  return Promise.all([
    api("GET", "/api/game/images"),
    api("GET", "/api/game/servers").catch(() => null),
  ]).then(([d, servers]) => {
    if (!ctx.alive) return;
    list = servers;
    const link = $("#img-site", page);
    const href = siteLink(d && d.site);
    if (href) {
      link.href = href;
      link.hidden = false;
    }
    const images = Array.isArray(d && d.images) ? d.images : [];
    if (d && d.error) setHTML(grid, html`<div class="note bad">${d.error}</div>`);
    else if (!images.length) setHTML(grid, html`<div class="card empty-state">Noch keine Images veröffentlicht. Neue Images erscheinen auch unter „Neuigkeiten“.</div>`);
    else setHTML(grid, html`${images.map(imageCard)}`);
  }, (e) => {
    if (ctx.alive) setHTML(grid, html`<div class="note bad">${e.message}</div>`);
  });
}

