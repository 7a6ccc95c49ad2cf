// Statistics: the current figures, six charts over one of four ranges (the
// choice is remembered), and the largest processes.
// The charts reload every 60 seconds; the processes on request.
import { html, setHTML, $, $$, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { load as loadPref, save as savePref } from "../lib/storage.js";
import { fmtBytes, pct } from "../lib/format.js";
import { pageHead, figure, errNote } from "../lib/view.js";
import { chart } from "../lib/chart.js";
import { num } from "../lib/chart_model.js";
import { procRows, killDialog } from "./tasks.js";

export const route = "stats";
export const RANGE_KEY = "stats-range";
export const RANGES = [["1h", "1 Stunde"], ["24h", "24 Stunden"], ["7d", "7 Tage"], ["30d", "30 Tage"]];
const REFRESH = 60000;

export function savedRange() {
  const r = loadPref(RANGE_KEY, "24h");
  return RANGES.some(([k]) => k === r) ? r : "24h";
}

const rate = (v) => fmtBytes(v) + "/s";
const pctText = (v) => num(v, 0) + " %";

// The six charts: CPU, memory, network, disk I/O, load, disk space.
export function chartDefs(totals) {
  const t = totals || {};
  return [
    { id: "cpu", title: "CPU", keys: ["cpu"], labels: ["CPU"], max: 100, fill: true, fmt: pctText },
    { id: "mem", title: "Arbeitsspeicher", keys: ["mem", "swap"], labels: ["belegt", "Swap"], max: t.mem > 0 ? t.mem : 0, fill: true, fmt: fmtBytes },
    { id: "net", title: "Netzwerk", keys: ["tx", "rx"], labels: ["gesendet", "empfangen"], fmt: rate },
    { id: "io", title: "Festplatte lesen und schreiben", kind: "bar", keys: ["wr", "rd"], labels: ["schreiben", "lesen"], fmt: rate },
    { id: "load", title: "Last", keys: ["load"], labels: ["Last (1 Min.)"], fmt: (v) => num(v, 2),
      ref: t.cpus > 0 ? { value: t.cpus, label: t.cpus + (t.cpus === 1 ? " Kern" : " Kerne") } : null },
    { id: "disk", title: "Speicherplatz", keys: ["disk"], labels: ["belegt"], max: t.disk > 0 ? t.disk : 0, fill: true, fmt: fmtBytes },
  ];
}

function figs(now, points) {
  const n = now || {};
  const last = Array.isArray(points) && points.length ? points[points.length - 1] : null;
  return html`${figure("CPU", pctText(n.cpu_pct), (n.cpus || 0) + " Kerne · Last " + (n.load || "–"))}
${figure("Arbeitsspeicher", fmtBytes(n.mem_used) + " von " + fmtBytes(n.mem_total), n.swap_total ? "Swap " + fmtBytes(n.swap_used) + " von " + fmtBytes(n.swap_total) : "kein Swap")}
${figure("Speicherplatz", Math.round(pct(n.disk_used, n.disk_total)) + " % belegt", fmtBytes(n.disk_total - n.disk_used) + " frei von " + fmtBytes(n.disk_total))}
${figure("Netzwerk", last ? "↑ " + rate(last.tx) : "–", last ? "↓ " + rate(last.rx) + " · letzte Minute" : "noch keine Messung")}`;
}

export function mount(ctx) {
  let range = savedRange();
  const page = ctx.shell(html`${pageHead("Statistik", "Auslastung dieses Servers – gemessen jede Minute.")}
<div class="seg" role="group" aria-label="Zeitraum">${RANGES.map(([k, label]) => html`<button type="button" class="seg-btn" data-range="${k}" aria-pressed="${k === range}">${label}</button>`)}</div>
<div id="st-err"></div><div class="figs" id="st-figs"></div>
<div class="charts" id="st-charts">${chartDefs({}).map((d) => html`<div class="chart-slot" id="ch-${d.id}"></div>`)}</div>
<section class="card block"><div class="card-head"><h2 class="card-title">Größte Prozesse</h2><button type="button" class="btn small" id="st-top-reload">Neu laden</button></div>
<div id="st-top"><p class="muted">Lade … (die Messung dauert eine Sekunde)</p></div></section>`);
  const charts = {};
  let data = null;

  function drawCharts() {
    const defs = chartDefs(data && data.totals);
    for (const d of defs) {
      const o = Object.assign({}, d, { points: (data && data.points) || [], range });
      if (!charts[d.id]) charts[d.id] = chart($("#ch-" + d.id, page), o);
      else charts[d.id].update(o.points, o);
    }
  }

  async function loadCharts() {
    const r = range;
    const d = await api("GET", "/api/stats/server?range=" + encodeURIComponent(r));
    if (!ctx.alive || r !== range) return;
    data = d || {};
    setHTML($("#st-err", page), "");
    setHTML($("#st-figs", page), figs(data.now, data.points));
    drawCharts();
  }
  const showErr = (e) => { if (ctx.alive) setHTML($("#st-err", page), errNote(e)); };

  async function loadTop() {
    const box = $("#st-top", page);
    try {
      const d = await api("GET", "/api/stats/top");
      if (!ctx.alive) return;
      const list = Array.isArray(d && d.procs) ? d.procs : [];
      setHTML(box, html`<div class="dt-wrap"><table class="table tasks"><thead><tr><th scope="col">Prozess</th><th scope="col">Benutzer</th><th scope="col">PID</th><th scope="col">CPU</th><th scope="col">RAM</th><th scope="col"><span class="sr-only">Aktion</span></th></tr></thead>
<tbody>${list.length ? procRows(list) : html`<tr><td colspan="6" class="dt-empty">Keine Prozesse.</td></tr>`}</tbody></table></div>`);
    } catch (e) {
      if (ctx.alive) setHTML(box, errNote(e));
    }
  }

  on(page, "click", "button[data-range]", (ev, b) => {
    range = b.dataset.range;
    savePref(RANGE_KEY, range);
    for (const x of $$("button[data-range]", page)) x.setAttribute("aria-pressed", String(x === b));
    loadCharts().catch(showErr);
  });
  $("#st-top-reload", page).addEventListener("click", loadTop);
  on($("#st-top", page), "click", "button[data-kill]", (ev, b) => killDialog(b.dataset.kill, b.dataset.name, () => ctx.after(800, loadTop)));

  let resizeTimer = null;
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { for (const c of Object.values(charts)) c.redraw(); }, 100);
  };
  window.addEventListener("resize", onResize);
  ctx.onStop(() => { window.removeEventListener("resize", onResize); clearTimeout(resizeTimer); });

  loadTop();
  return loadCharts().catch(showErr).finally(() => ctx.every(REFRESH, loadCharts));
}
