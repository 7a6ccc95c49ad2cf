// The allowed system services: a table with one action per row, and
// "#/services/<name>" with state, memory, restarts, the configuration test,
// recent problems and the configuration.
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { fmtBytes, fmtDate, fmtUptime, parseTime } from "../lib/format.js";
import { pageHead, errNote, figure, firstLoad, autostartText } from "../lib/view.js";
import { servicesTable, serviceAction } from "./dashboard.js";

export const route = "services";

function detailBadge(d) {
  if (d.active === "active") return html`<span class="badge ok">läuft</span>`;
  if (d.active === "failed") return html`<span class="badge bad">Fehler</span>`;
  return html`<span class="badge plain">gestoppt</span>`;
}

function detail(d) {
  const running = d.active === "active";
  const since = parseTime(d.since);
  const problems = String(d.problems || "").trim();
  const files = Array.isArray(d.config_files) ? d.config_files : [];
  return html`<div class="page-head"><div><h1 class="page-title">${d.name} ${detailBadge(d)}</h1><p class="muted">${d.description || ""}</p></div>
<div class="btn-row">${running
    ? html`<button type="button" class="btn" data-op="restart">Neu starten</button>`
    : html`<button type="button" class="btn primary" data-op="start">Starten</button>`}</div></div>
<div class="figs">${figure("Läuft seit", running && since ? fmtUptime((Date.now() - since.getTime()) / 1000) : "–", since ? fmtDate(d.since) : "")}
${figure("Arbeitsspeicher", d.memory > 0 ? fmtBytes(d.memory) : "–", d.pid && d.pid !== "0" ? "PID " + d.pid : "")}
${figure("Autostart", autostartText(d.enabled), d.enabled || "")}
${figure("Automatische Neustarts", d.restarts || "0", d.sub ? "Zustand: " + d.sub : "")}</div>
${d.test ? html`<section class="card block"><h2 class="card-title">Konfigurationstest</h2>
<p class="${d.test_ok ? "ok-text" : "bad-text"}">${d.test_ok ? "Konfiguration ist gültig." : "Konfiguration enthält Fehler:"}</p>
${d.test_ok && d.test.trim() === "Konfiguration ist gültig." ? "" : html`<pre class="code">${d.test}</pre>`}</section>` : ""}
<section class="card block"><h2 class="card-title">Letzte Probleme</h2>${problems
    ? html`<pre class="code">${problems}</pre>`
    : html`<p class="muted">Keine Warnungen oder Fehler in den letzten 14 Tagen.</p>`}</section>
${d.config_title ? html`<section class="card block"><h2 class="card-title">${d.config_title}</h2>
${files.length ? html`<ul class="file-list mono">${files.map((f) => html`<li>${f}</li>`)}</ul>` : ""}
${d.unit ? html`<p class="muted small">systemd-Unit: <span class="mono">${d.unit}</span></p>` : ""}
<pre class="code code-tall">${d.config || ""}</pre></section>` : d.unit ? html`<p class="muted small">systemd-Unit: <span class="mono">${d.unit}</span></p>` : ""}`;
}

function mountDetail(ctx, name) {
  const page = ctx.shell(html`<a class="back" href="#/services">← Dienste</a><div id="svc"><div class="card muted">Lade …</div></div>`);
  const box = $("#svc", page);
  async function load() {
    const d = await api("GET", "/api/services/" + encodeURIComponent(name));
    if (ctx.alive) setHTML(box, detail(d || {}));
  }
  on(box, "click", "button[data-op]", async (ev, b) => {
    b.disabled = true;
    try {
      await serviceAction(name, b.dataset.op);
    } catch (e) {
      toast(e.message, true);
    }
    load().catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); });
  });
  return firstLoad(ctx, box, load);
}

export function mount(ctx) {
  if (ctx.args[0]) return mountDetail(ctx, decodeURIComponent(ctx.args[0]));
  const page = ctx.shell(html`${pageHead("Dienste", "Die Systemdienste, die das Panel steuern darf.")}<div id="svc-list"><div class="card muted">Lade …</div></div>`);
  const box = $("#svc-list", page);
  async function load() {
    const list = await api("GET", "/api/services");
    if (ctx.alive) setHTML(box, servicesTable(Array.isArray(list) ? list : [], true));
  }
  on(box, "click", "button[data-svc]", async (ev, b) => {
    b.disabled = true;
    try {
      await serviceAction(b.dataset.svc, b.dataset.op);
    } catch (e) {
      toast(e.message, true);
    }
    load().catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); });
  });
  return firstLoad(ctx, box, load);
}
