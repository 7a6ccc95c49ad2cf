// The task manager: every process with filter and sorting, at most 300 rows;
// "Beenden" offers TERM and KILL, and the list reloads 0.8 seconds later.
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { openModal, modalHead } from "../lib/modal.js";
import { fmtBytes } from "../lib/format.js";
import { pageHead, firstLoad, errNote, formError } from "../lib/view.js";
import { num } from "../lib/chart_model.js";
import { view } from "./tasks_model.js";

export const route = "tasks";
const RELOAD_AFTER_KILL = 800;
const COLS = [["name", "Prozess"], ["user", "Benutzer", false], ["pid", "PID"], ["cpu", "CPU"], ["rss", "RAM"]];

export function procRows(rows) {
  return rows.map((p) => html`<tr><td class="proc-cell"><strong>${p.name}</strong>${p.cmd ? html`<span class="proc-cmd mono muted">${p.cmd}</span>` : ""}</td>
<td>${p.user}</td><td class="num">${p.pid}</td><td class="num">${num(p.cpu, 1)} %</td><td class="num">${fmtBytes(p.rss)}</td>
<td class="cell-act"><button type="button" class="btn small" data-kill="${p.pid}" data-name="${p.name}">Beenden</button></td></tr>`);
}

// The kill dialog; onDone runs after a successful signal.
export function killDialog(pid, name, onDone) {
  const h = openModal(html`${modalHead("Prozess beenden")}<div class="modal-body">
<p><strong>${name}</strong> (PID ${pid})</p><p class="muted">„Beenden“ bittet den Prozess, sich zu beenden (TERM). „Erzwingen“ beendet ihn sofort (KILL); ungesicherte Daten gehen dabei verloren.</p>
<p class="form-error" id="kill-err" role="alert"></p></div>
<footer class="modal-foot" id="kill-foot"><button type="button" class="btn" data-close>Abbrechen</button><button type="button" class="btn danger" data-sig="KILL">Erzwingen</button><button type="button" class="btn primary" data-sig="TERM" autofocus>Beenden</button></footer>`);
  // the dialog element is shared by all dialogs: listen on this dialog's own parts
  on($("#kill-foot", h.el), "click", "button[data-sig]", async (ev, b) => {
    const err = $("#kill-err", h.el);
    formError(err, "");
    for (const x of h.el.querySelectorAll("button[data-sig]")) x.disabled = true;
    try {
      await api("POST", "/api/tasks/" + encodeURIComponent(pid) + "/kill", { signal: b.dataset.sig });
    } catch (e) {
      if (!h.alive) return;
      formError(err, e);
      for (const x of h.el.querySelectorAll("button[data-sig]")) x.disabled = false;
      return;
    }
    h.close();
    toast("Prozess " + pid + (b.dataset.sig === "KILL" ? " zwangsweise beendet" : " beendet"));
    if (onDone) onDone();
  });
  return h;
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Taskmanager", "Alle Prozesse mit Prozessor- und Speicherverbrauch.",
    html`<button type="button" class="btn" id="tm-reload">Neu laden</button>`)}
<div class="card"><div class="dt-top"><input type="search" class="dt-search" id="tm-filter" placeholder="Name, Benutzer, Befehl oder PID" aria-label="Prozesse filtern"><span class="dt-count" id="tm-count" aria-live="polite"></span></div>
<div id="tm-box"><p class="muted">Lade … (die Messung dauert eine Sekunde)</p></div></div>`);
  const box = $("#tm-box", page);
  let procs = null, sort = "cpu", query = "";

  function draw() {
    if (!procs) return;
    const v = view(procs, query, sort);
    $("#tm-count", page).textContent = v.count;
    setHTML(box, html`<div class="dt-wrap"><table class="table tasks"><thead><tr>${COLS.map(([k, label, sortable]) => sortable === false
      ? html`<th scope="col">${label}</th>`
      : html`<th scope="col" aria-sort="${k === sort ? (k === "name" || k === "pid" ? "ascending" : "descending") : "none"}"><button type="button" class="dt-sort" data-sort="${k}">${label}<span class="dt-arrow" aria-hidden="true"></span></button></th>`)}<th scope="col"><span class="sr-only">Aktion</span></th></tr></thead>
<tbody>${v.rows.length ? procRows(v.rows) : html`<tr><td colspan="6" class="dt-empty">Kein Prozess passt.</td></tr>`}</tbody></table></div>`);
  }

  async function load() {
    const btn = $("#tm-reload", page);
    btn.disabled = true;
    try {
      const d = await api("GET", "/api/tasks");
      if (!ctx.alive) return;
      procs = Array.isArray(d && d.procs) ? d.procs : [];
      draw();
    } finally {
      if (btn.isConnected) btn.disabled = false;
    }
  }
  const reload = () => load().catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); });

  $("#tm-reload", page).addEventListener("click", reload);
  $("#tm-filter", page).addEventListener("input", (ev) => { query = ev.target.value; draw(); });
  on(box, "click", "button[data-sort]", (ev, b) => { sort = b.dataset.sort; draw(); });
  on(box, "click", "button[data-kill]", (ev, b) => {
    killDialog(b.dataset.kill, b.dataset.name, () => ctx.after(RELOAD_AFTER_KILL, reload));
  });
  return firstLoad(ctx, box, load);
}
