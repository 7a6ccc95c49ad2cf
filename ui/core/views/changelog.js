// Change notes per build level, the installed one marked, and the planned work.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { pageHead, firstLoad } from "../lib/view.js";

export const route = "changelog";

// A level file: first line the heading (a leading "#" dropped), then notes;
// lines beginning "- " become list items, other lines paragraphs.
export function parseNote(text) {
  const lines = String(text || "").split("\n");
  const head = (lines.shift() || "").replace(/^#+\s*/, "").trim();
  const items = [], paras = [];
  for (const l of lines) {
    const t = l.trim();
    if (!t) continue;
    if (/^[-*]\s+/.test(t)) items.push(t.replace(/^[-*]\s+/, ""));
    else paras.push(t.replace(/^#+\s*/, ""));
  }
  return { head, items, paras };
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Änderungen", "Was sich mit jedem Stand geändert hat und was geplant ist.")}<div id="cl"><div class="card muted">Lade …</div></div>`);
  const box = $("#cl", page);
  return firstLoad(ctx, box, async () => {
    const d = await api("GET", "/api/changelog");
    if (!ctx.alive) return;
    const entries = Array.isArray(d && d.entries) ? d.entries : [];
    const planned = Array.isArray(d && d.planned) ? d.planned : [];
    const cur = String(d && d.current);
    setHTML(box, html`<div class="stack">
${planned.length ? html`<section class="card cl-card planned"><div class="card-head"><h2 class="card-title">Geplant</h2><span class="badge info">Geplant</span></div>
<ul class="cl-list">${planned.map((p) => html`<li>${p}</li>`)}</ul></section>` : ""}
${entries.map((e) => {
    const n = parseNote(e.text);
    const installed = String(e.level) === cur;
    return html`<section class="card cl-card${installed ? " installed" : ""}"><div class="card-head"><h2 class="card-title">${n.head || "Stand " + e.level}</h2>
${installed ? html`<span class="badge ok">installiert</span>` : html`<span class="badge plain">Stand ${e.level}</span>`}</div>
${n.paras.map((p) => html`<p>${p}</p>`)}${n.items.length ? html`<ul class="cl-list">${n.items.map((i) => html`<li>${i}</li>`)}</ul>` : ""}</section>`;
  })}
${entries.length ? "" : html`<div class="card empty-state">Keine Änderungshinweise vorhanden.</div>`}</div>`);
  });
}
