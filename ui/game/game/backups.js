// The backups tab of a server page: the archives with their times and sizes,
// backing up now, the schedule and retention, restoring (after a
// confirmation) and downloading.
import { html, setHTML, $, api, toast, confirmBox, jobModal, icon, fmtBytes, fmtDate } from "/lib/panel.js";

export const SCHEDULES = [["", "Aus"], ["hourly", "Stündlich"], ["daily", "Täglich"], ["weekly", "Wöchentlich"]];

export function backupRow(b, base) {
  const href = base + "/backups/" + encodeURIComponent(b.name);
  return html`<tr data-name="${b.name}"><td>${fmtDate(b.time)}</td><td class="mono small">${b.name}</td><td>${fmtBytes(b.size)}</td>
<td class="btn-row"><a class="btn small" href="${href}" download>Herunterladen</a>
<button type="button" class="btn small" data-restore="${b.name}">${icon("restart")}Wiederherstellen</button>
<button type="button" class="btn small danger" data-delete="${b.name}" aria-label="Sicherung löschen">${icon("trash")}</button></td></tr>`;
}

// The plan as the form shows it; missing numbers become the defaults.
export function planValues(plan) {
  const p = plan || {};
  const num = (v, d) => (Number.isInteger(v) && v >= 0 ? v : d);
  return { schedule: String(p.schedule || ""), keep_hourly: num(p.keep_hourly, 24), keep_daily: num(p.keep_daily, 14), keep_weekly: num(p.keep_weekly, 8) };
}

// box: the tab's element; server: the record (id, name); ctx: the page's context.
export function mountBackups(box, server, ctx) {
  const base = "/api/game/servers/" + encodeURIComponent(server.id);
  setHTML(box, html`<div class="gs-backups">
<section class="card"><div class="page-head"><h2 class="card-title">Sicherungen</h2>
<button type="button" class="btn primary" id="bk-now">${icon("plus")}Jetzt sichern</button></div>
<div id="bk-warn"></div><div id="bk-list"><p class="muted">Lade …</p></div><p class="muted small" id="bk-free"></p></section>
<section class="card"><h2 class="card-title">Zeitplan und Aufbewahrung</h2>
<form class="form" id="bk-plan">
<label class="field"><span>Automatisch sichern</span><select id="bk-schedule">${SCHEDULES.map(([v, t]) => html`<option value="${v}">${t}</option>`)}</select></label>
<div class="row2"><label class="field"><span>Alle Sicherungen der letzten … Stunden</span><input type="number" id="bk-hourly" min="0" max="1000"></label>
<label class="field"><span>Je eine pro Tag für … Tage</span><input type="number" id="bk-daily" min="0" max="1000"></label></div>
<label class="field"><span>Je eine pro Woche für … Wochen</span><input type="number" id="bk-weekly" min="0" max="1000"></label>
<p class="muted small">Nach jeder Sicherung werden ältere entfernt, die in keine Stufe fallen. Die neueste bleibt immer.</p>
<button type="submit" class="btn primary" id="bk-save">Speichern</button></form></section></div>`);
  const list = $("#bk-list", box);

  async function load() {
    const d = await api("GET", base + "/backups");
    if (!ctx.alive) return;
    const rows = Array.isArray(d && d.backups) ? d.backups : [];
    setHTML(list, rows.length
      ? html`<div class="dt-wrap"><table class="table"><thead><tr><th scope="col">Zeit</th><th scope="col">Datei</th><th scope="col">Größe</th><th scope="col"></th></tr></thead>
<tbody>${rows.map((b) => backupRow(b, base))}</tbody></table></div>`
      : html`<p class="muted">Noch keine Sicherung.</p>`);
    $("#bk-free", box).textContent = "Frei am Sicherungsort: " + fmtBytes(d && d.free);
    const plan = planValues(d && d.plan);
    $("#bk-schedule", box).value = plan.schedule;
    $("#bk-hourly", box).value = plan.keep_hourly;
    $("#bk-daily", box).value = plan.keep_daily;
    $("#bk-weekly", box).value = plan.keep_weekly;
    const err = d && d.plan && d.plan.error;
    setHTML($("#bk-warn", box), err ? html`<div class="note bad">Letzte geplante Sicherung fehlgeschlagen: ${err}</div>` : "");
  }

  $("#bk-now", box).addEventListener("click", async () => {
    let res;
    try {
      res = await api("POST", base + "/backups");
    } catch (e) {
      toast(e.message, true);
      return;
    }
    jobModal(res.job, "Sicherung läuft", () => load().catch(() => {}));
  });

  list.addEventListener("click", async (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const restore = t && t.closest("button[data-restore]");
    const del = t && t.closest("button[data-delete]");
    if (restore) {
      const name = restore.dataset.restore;
      const ok = await confirmBox("Sicherung wiederherstellen",
        html`<strong>${server.name}</strong> wird gestoppt und auf den Stand von <strong>${name}</strong> zurückgesetzt. Der aktuelle Stand wird vorher als eigene Sicherung behalten.`,
        "Wiederherstellen", true);
      if (!ok) return;
      let res;
      try {
        res = await api("POST", base + "/backups/" + encodeURIComponent(name) + "/restore");
      } catch (e) {
        toast(e.message, true);
        return;
      }
      jobModal(res.job, "Wiederherstellung läuft", () => load().catch(() => {}));
    } else if (del) {
      const name = del.dataset.delete;
      const ok = await confirmBox("Sicherung löschen", html`Die Sicherung <strong>${name}</strong> wird endgültig gelöscht.`, "Löschen", true);
      if (!ok) return;
      try {
        await api("DELETE", base + "/backups/" + encodeURIComponent(name));
        toast("Sicherung gelöscht");
      } catch (e) {
        toast(e.message, true);
      }
      load().catch(() => {});
    }
  });

  $("#bk-plan", box).addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = {
      schedule: $("#bk-schedule", box).value,
      keep_hourly: Number($("#bk-hourly", box).value),
      keep_daily: Number($("#bk-daily", box).value),
      keep_weekly: Number($("#bk-weekly", box).value),
    };
    try {
      await api("POST", base + "/backups/plan", body);
      toast("Zeitplan gespeichert");
    } catch (e) {
      toast(e.message, true);
    }
  });

  return load().catch((e) => { if (ctx.alive) setHTML(list, html`<div class="note bad">${e.message}</div>`); });
}
