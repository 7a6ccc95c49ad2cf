// The data table: a search field, sortable columns and pages of 10, 25, 50 or
// 100 rows; sort key, direction and page size are remembered per table.
import { html, setHTML, $ } from "./dom.js";
import { load, save } from "./storage.js";
import * as T from "./table_model.js";

// opts: {id, columns: [{key, label, render(row), value(row), sort: false}],
//        rows, text(row) for the search, link(row) -> "#/…", defaults: {sort, dir, size},
//        empty: text without rows}
export function dataTable(el, opts) {
  const cols = opts.columns;
  const prefs = T.normPrefs(load(T.storageKey(opts.id), null), cols, opts.defaults);
  let query = "", page = 0;
  const text = opts.text || ((r) => cols.map((c) => (c.value ? c.value(r) : r[c.key])).join(" "));
  setHTML(el, html`<div class="dt">
<div class="dt-top"><input type="search" class="dt-search" placeholder="Suchen …" aria-label="Tabelle durchsuchen"><span class="dt-count" aria-live="polite"></span></div>
<div class="dt-wrap"><table class="table"><thead><tr>${cols.map((c) => c.sort === false
    ? html`<th scope="col">${c.label}</th>`
    : html`<th scope="col" aria-sort="none"><button type="button" class="dt-sort" data-key="${c.key}">${c.label}<span class="dt-arrow" aria-hidden="true"></span></button></th>`)}</tr></thead><tbody></tbody></table></div>
<div class="dt-pager"><label>Zeilen <select class="dt-size">${T.PAGE_SIZES.map((n) => html`<option value="${n}"${n === prefs.size ? " selected" : ""}>${n}</option>`)}</select></label>
<button type="button" class="btn small dt-prev" aria-label="Vorherige Seite">‹</button><span class="dt-page"></span><button type="button" class="btn small dt-next" aria-label="Nächste Seite">›</button></div></div>`);
  const tbody = $("tbody", el);

  function draw() {
    const all = opts.rows || [];
    const found = T.filterRows(all, query, text);
    const col = cols.find((c) => c.key === prefs.sort);
    const sorted = T.sortRows(found, col, prefs.dir);
    const sl = T.pageSlice(sorted, page, prefs.size);
    page = sl.page;
    setHTML(tbody, sl.rows.length
      ? html`${sl.rows.map((r) => {
        const href = opts.link ? opts.link(r) : "";
        return html`<tr${href ? html` class="dt-link" data-href="${href}"` : ""}>${cols.map((c) => html`<td>${c.render ? c.render(r) : r[c.key]}</td>`)}</tr>`;
      })}`
      : html`<tr><td class="dt-empty" colspan="${cols.length}">${opts.empty || "Keine Einträge."}</td></tr>`);
    $(".dt-count", el).textContent = T.countText(found.length, all.length, query.trim() !== "");
    const pager = $(".dt-pager", el);
    pager.hidden = !T.showPager(found.length);
    $(".dt-page", el).textContent = (page + 1) + " / " + T.pageCount(found.length, prefs.size);
    $(".dt-prev", el).disabled = page === 0;
    $(".dt-next", el).disabled = page >= T.pageCount(found.length, prefs.size) - 1;
    for (const th of el.querySelectorAll("th[aria-sort]")) {
      const k = $(".dt-sort", th).dataset.key;
      th.setAttribute("aria-sort", k === prefs.sort ? (prefs.dir === "asc" ? "ascending" : "descending") : "none");
    }
  }
  const remember = () => save(T.storageKey(opts.id), prefs);

  $(".dt-search", el).addEventListener("input", (ev) => { query = ev.target.value; page = 0; draw(); });
  $(".dt-size", el).addEventListener("change", (ev) => { prefs.size = Number(ev.target.value); page = 0; remember(); draw(); });
  $(".dt-prev", el).addEventListener("click", () => { page--; draw(); });
  $(".dt-next", el).addEventListener("click", () => { page++; draw(); });
  $("thead", el).addEventListener("click", (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest(".dt-sort") : null;
    if (!b) return;
    if (prefs.sort === b.dataset.key) prefs.dir = prefs.dir === "asc" ? "desc" : "asc";
    else { prefs.sort = b.dataset.key; prefs.dir = "asc"; }
    remember();
    draw();
  });
  // A row with a target opens it, unless the click was on its own button or link.
  tbody.addEventListener("click", (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t || t.closest("a, button, input, select, label")) return;
    const tr = t.closest("tr[data-href]");
    if (tr) location.hash = tr.dataset.href.replace(/^#/, "");
  });
  draw();
  return { setRows(rows) { opts.rows = rows; draw(); }, redraw: draw };
}
