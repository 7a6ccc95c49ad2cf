// Updates: the panel's own (online check and install, manual upload, the
// update log) and the operating-system packages (check and upgrade as jobs).
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { state } from "../lib/registry.js";
import { openModal, modalHead, confirmBox, jobModal } from "../lib/modal.js";
import { bar } from "../lib/widgets.js";
import { fmtDate, parseTime } from "../lib/format.js";
import { pageHead, firstLoad, errNote, formError, busy, plural } from "../lib/view.js";

export const route = "updates";
export const APT_RELOAD = 3500;
export const HEALTH_EVERY = 3000;
export const LONG_ONLINE = 10 * 60000;
export const LONG_FILE = 3 * 60000;
// Uploaded packages: at most 300 MiB, the panel's limit for this route.
const UPLOAD_MAX = 314572800;

// The panel card's badge: [kind, text].
export function onlineBadge(o) {
  const u = o || {};
  if (!parseTime(u.checked)) return ["plain", "nicht geprüft"];
  if (Array.isArray(u.steps) && u.steps.length) return ["warn", "Update verfügbar"];
  if (u.error) return ["bad", "Update-Server nicht erreichbar"];
  return ["ok", "aktuell"];
}

// The file a manual update is expected as: the next level's update package.
export function expectedFile(level) {
  return "update-" + ((parseInt(level, 10) || 0) + 1) + ".zip";
}

function stepsPart(u) {
  const steps = u.steps;
  const latest = (u.latest && u.latest.version) ? u.latest : steps[steps.length - 1];
  return html`<p class="upd-latest">Neu: <strong>Version ${latest.version} (Stand ${latest.level})</strong>${steps.length > 1 ? " – wird in " + steps.length + " Schritten installiert" : ""}</p>
${steps.map((s) => html`<details class="upd-step"${steps.length === 1 ? " open" : ""}><summary>Version ${s.version} · Stand ${s.level}${s.type === "full" ? " · Vollpaket" : ""}</summary>
<pre class="code upd-notes">${s.notes || "Keine Hinweise."}</pre></details>`)}
<div class="btn-row"><button type="button" class="btn primary" id="upd-install">Jetzt aktualisieren</button><button type="button" class="btn" id="upd-check">Erneut suchen</button></div>
<p class="muted small">Zuletzt gesucht: ${fmtDate(u.checked)}</p>`;
}

function panelCard(d) {
  const u = d.online || {};
  const [kind, text] = onlineBadge(u);
  const steps = Array.isArray(u.steps) ? u.steps : [];
  return html`<section class="card block"><div class="card-head"><h2 class="card-title">${d.name || state.info.name}</h2><span class="badge ${kind}" id="upd-badge">${text}</span></div>
<p>Installiert: <strong>Version ${d.version} · Stand ${d.level}</strong></p>
${steps.length ? stepsPart(u) : html`${u.error ? html`<div class="note bad">${u.error}</div>` : html`<p class="muted">Das Panel sucht alle 6 Stunden selbst nach Updates.${parseTime(u.checked) ? " Zuletzt gesucht: " + fmtDate(u.checked) + "." : ""}</p>`}
<div class="btn-row"><button type="button" class="btn" id="upd-check">Jetzt suchen</button></div>`}
<details class="upd-fold" id="upd-manual"><summary>Update-Datei manuell einspielen</summary>
<p class="muted small">Erwartet wird <span class="mono">${expectedFile(d.level)}</span> für den nächsten Stand oder ein Vollpaket.</p>
<form id="upd-form" class="upd-form"><label class="field"><span>Update-Datei (.zip)</span><input type="file" id="upd-file" accept=".zip"></label>
<button type="submit" class="btn" id="upd-upload">Hochladen &amp; prüfen</button></form><p class="form-error" id="upd-err" role="alert"></p><div id="upd-pkg"></div></details>
<details class="upd-fold" id="upd-logbox"><summary>Update-Protokoll</summary><pre class="code code-tall" id="upd-log">Lade …</pre></details></section>`;
}

function aptCard(a) {
  const pk = a && Array.isArray(a.packages) ? a.packages : [];
  return html`<section class="card block"><div class="card-head"><h2 class="card-title">Systempakete (apt)</h2>
<div class="btn-row"><button type="button" class="btn" id="apt-check">Jetzt prüfen</button><button type="button" class="btn primary" id="apt-upgrade"${pk.length ? "" : " disabled"}>Alle aktualisieren</button></div></div>
<p class="muted small">Zuletzt geprüft: ${a ? fmtDate(a.checked) : "noch nie"}${a ? " · " + (pk.length ? plural(pk.length, "Paket", "Pakete") + " zu aktualisieren" : "alles aktuell") : ""}</p>
${a && a.reboot_required ? html`<div class="note warn">Ein Neustart ist nötig, damit alle Updates aktiv werden. <a href="#/tools/power">Zum Neustart</a></div>` : ""}
${pk.length ? html`<div class="dt-wrap"><table class="table"><thead><tr><th scope="col">Paket</th><th scope="col">Installiert</th><th scope="col">Neu</th><th scope="col">Art</th></tr></thead>
<tbody>${pk.map((p) => html`<tr><td>${p.name}</td><td class="mono">${p.from}</td><td class="mono">${p.to}</td><td>${p.security ? html`<span class="badge bad">Sicherheit</span>` : html`<span class="badge plain">Update</span>`}</td></tr>`)}</tbody></table></div>` : ""}</section>`;
}

function manifestPart(r) {
  const m = r.manifest || {};
  return html`<div class="card upd-pkg"><dl class="kv-list"><dt>Datei</dt><dd class="mono">${r.file}</dd><dt>Name</dt><dd>${m.name}</dd>
<dt>Version</dt><dd>${m.version} · Stand ${m.level}</dd><dt>Art</dt><dd>${m.type === "update" ? "Update" : "Vollpaket"}</dd><dt>Signatur</dt><dd><span class="badge ok">Signatur gültig</span></dd></dl>
${r.blocked ? html`<div class="note bad">${r.blocked}</div>` : html`${m.notes ? html`<pre class="code upd-notes">${m.notes}</pre>` : ""}
<button type="button" class="btn primary" id="upd-file-install" data-file="${r.file}" data-level="${m.level}" data-version="${m.version}">Jetzt installieren</button>`}</div>`;
}

// Waits for the panel to come back at the target level, then reloads the page.
export function waitDialog(version, target, longMs) {
  const started = Date.now();
  const h = openModal(html`${modalHead("Update auf Version " + version + " läuft")}<div class="modal-body">
<p>Das Panel wird aktualisiert und startet dabei neu. Diese Seite lädt neu, sobald Stand ${target} läuft.</p>${bar(null, "Update läuft")}
<p class="muted small" id="wait-state" aria-live="polite">Warte auf das Panel …</p><div id="wait-long"></div>
<pre class="code" id="wait-log" aria-label="Update-Protokoll"></pre></div>
<footer class="modal-foot"><button type="button" class="btn" data-close>Schließen</button></footer>`);
  h.loop(HEALTH_EVERY, async () => {
    let level = NaN;
    try {
      const res = await fetch("/api/health", { cache: "no-store" });
      const j = await res.json();
      level = parseInt(j && j.level, 10);
    } catch (e) { /* the panel is restarting */ }
    if (!h.alive) return;
    if (level >= target) {
      $("#wait-state", h.el).textContent = "Stand " + level + " läuft – lade neu …";
      location.reload();
      return;
    }
    $("#wait-state", h.el).textContent = isNaN(level) ? "Das Panel startet neu …" : "Läuft noch: Stand " + level;
    if (Date.now() - started > longMs && !$("#wait-long", h.el).textContent) {
      setHTML($("#wait-long", h.el), html`<div class="note warn">Das Update dauert ungewöhnlich lange. Bitte das Update-Protokoll prüfen; bei einem Fehler wird die vorige Version automatisch wiederhergestellt.</div>`);
    }
    try {
      const l = await api("GET", "/api/updates/log");
      if (h.alive && l && typeof l.log === "string") {
        const el = $("#wait-log", h.el);
        el.textContent = l.log.split("\n").slice(-12).join("\n");
      }
    } catch (e) { /* not reachable during the restart */ }
  });
  return h;
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Updates", "Das Panel selbst und die Pakete des Betriebssystems aktuell halten.")}<div id="upd"><div class="card muted">Lade …</div></div>`);
  const box = $("#upd", page);
  let data = null;

  function draw(d) {
    data = d || {};
    setHTML(box, html`${panelCard(data)}${aptCard(data.apt)}`);
    // the log is read when its fold is opened ("toggle" does not bubble)
    const fold = $("#upd-logbox", box);
    fold.addEventListener("toggle", async () => {
      if (!fold.open) return;
      const pre = $("#upd-log", box);
      try {
        const l = await api("GET", "/api/updates/log");
        pre.textContent = l && l.log ? l.log : "Noch keine Panel-Updates eingespielt.";
        pre.scrollTop = pre.scrollHeight;
      } catch (e) {
        pre.textContent = e.message;
      }
    });
  }
  async function load() {
    const d = await api("GET", "/api/updates");
    if (ctx.alive) draw(d);
  }
  const reload = () => load().catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); });

  on(box, "click", "#upd-check", async (ev, b) => {
    try {
      const d = await busy(b, () => api("POST", "/api/updates/online-check"));
      if (!ctx.alive) return;
      draw(d);
      const u = d.online || {};
      if (u.error && !(u.steps || []).length) toast(u.error, true);
      else toast((u.steps || []).length ? "Update verfügbar" : "Das Panel ist aktuell");
    } catch (e) {
      toast(e.message, true);
    }
  });
  on(box, "click", "#upd-install", async (ev, b) => {
    const u = data.online || {};
    const steps = u.steps || [];
    const latest = (u.latest && u.latest.version) ? u.latest : steps[steps.length - 1];
    const text = "Das Panel wird auf Version " + latest.version + " (Stand " + latest.level + ") aktualisiert" +
      (steps.length > 1 ? ", in " + steps.length + " Schritten – je ein Schritt pro Neustart des Panels." : ".") + " Vorher wird eine Sicherung angelegt.";
    if (!(await confirmBox("Jetzt aktualisieren?", text, "Aktualisieren"))) return;
    try {
      const r = await busy(b, () => api("POST", "/api/updates/online-install"));
      waitDialog(latest.version, r && r.more ? Number(latest.level) : Number(r && r.level), LONG_ONLINE);
    } catch (e) {
      toast(e.message, true);
    }
  });
  on(box, "submit", "#upd-form", async (ev) => {
    ev.preventDefault();
    const err = $("#upd-err", box), input = $("#upd-file", box);
    formError(err, "");
    setHTML($("#upd-pkg", box), "");
    const f = input.files && input.files[0];
    if (!f) { formError(err, "Bitte zuerst eine .zip-Datei wählen."); return; }
    // The panel takes at most 300 MB; say so before sending that much.
    if (f.size > UPLOAD_MAX) { formError(err, "Die Datei ist größer als 300 MB."); return; }
    const form = new FormData();
    form.append("file", f);
    try {
      const r = await busy($("#upd-upload", box), () => api("POST", "/api/updates/upload", form, true));
      if (ctx.alive) setHTML($("#upd-pkg", box), manifestPart(r || {}));
    } catch (e) {
      formError(err, e);
    }
  });
  on(box, "click", "#upd-file-install", async (ev, b) => {
    const { file, level, version } = b.dataset;
    if (!(await confirmBox("Update installieren?", "Version " + version + " (Stand " + level + ") aus " + file + " wird installiert. Das Panel startet dabei neu; vorher wird eine Sicherung angelegt.", "Installieren"))) return;
    try {
      const r = await busy(b, () => api("POST", "/api/updates/install", { file }));
      waitDialog((r && r.version) || version, Number((r && r.level) || level), LONG_FILE);
    } catch (e) {
      toast(e.message, true);
    }
  });
  async function aptJob(b, path, title) {
    try {
      const r = await busy(b, () => api("POST", path));
      jobModal(r.job, title, () => ctx.after(APT_RELOAD, reload));
    } catch (e) {
      toast(e.message, true);
    }
  }
  on(box, "click", "#apt-check", (ev, b) => aptJob(b, "/api/updates/apt-check", "Paketquellen prüfen"));
  on(box, "click", "#apt-upgrade", async (ev, b) => {
    const n = ((data.apt && data.apt.packages) || []).length;
    if (!(await confirmBox("Alle Systempakete aktualisieren?", plural(n, "Paket wird", "Pakete werden") + " aktualisiert. Dienste können dabei kurz neu starten.", "Aktualisieren"))) return;
    aptJob(b, "/api/updates/apt-upgrade", "Systempakete aktualisieren");
  });
  return firstLoad(ctx, box, load);
}
