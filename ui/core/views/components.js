// Installed software with its versions, grouped.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { pageHead, firstLoad } from "../lib/view.js";

export const route = "components";

// Rows grouped by group, the groups in the order they first appear.
export function groupRows(list) {
  const order = [];
  const by = new Map();
  for (const c of Array.isArray(list) ? list : []) {
    if (!c || typeof c !== "object") continue;
    const g = String(c.group || "");
    if (!by.has(g)) { by.set(g, []); order.push(g); }
    by.get(g).push(c);
  }
  return order.map((g) => [g, by.get(g)]);
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Komponenten", "Installierte Software und ihre Versionen.")}<div id="comp"><div class="card muted">Lade …</div></div>`);
  const box = $("#comp", page);
  return firstLoad(ctx, box, async () => {
    const list = await api("GET", "/api/system/components");
    if (!ctx.alive) return;
    const groups = groupRows(list);
    setHTML(box, groups.length ? html`<div class="card table-card"><div class="dt-wrap"><table class="table">
<thead><tr><th scope="col">Name</th><th scope="col">Version</th><th scope="col">Gruppe</th></tr></thead>
<tbody>${groups.map(([g, rows]) => rows.map((c, i) => html`<tr class="${i === 0 ? "group-first" : ""}"><td>${c.name}</td><td class="mono">${c.version}</td><td class="muted">${c.group}</td></tr>`))}</tbody>
</table></div></div>` : html`<div class="card empty-state">Keine der bekannten Komponenten ist installiert.</div>`);
  });
}
