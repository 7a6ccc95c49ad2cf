// Java runtimes: which are installed, which servers run on each, installing
// another major (followed in the job dialog) and removing an unused one.
import { html, setHTML, $, api, toast, confirmBox, jobModal, icon } from "/lib/panel.js";

export const route = "java";
export const nav = ["java", "Java", "components"];

// The majors offered for installation: the long-term releases.
export const MAJORS = [25, 21, 17, 11, 8];

// "Server A, Server B" for the IDs using a runtime; unknown IDs as they are.
export function usedByText(ids, servers) {
  const list = Array.isArray(ids) ? ids : [];
  if (!list.length) return "";
  const names = {};
  for (const s of servers || []) names[s.id] = s.name;
  return list.map((id) => (Object.prototype.hasOwnProperty.call(names, id) ? names[id] : id)).join(", ");
}

export function runtimeRow(r, servers) {
  const used = usedByText(r.used_by, servers);
  const removable = !r.system && !used;
  const why = r.system ? "Java des Systems – wird über die Paketverwaltung gepflegt" : used ? "Wird noch genutzt" : "";
  return html`<tr data-major="${r.major}"><td><strong>Java ${r.major}</strong>${r.system ? html` <span class="badge plain">System</span>` : ""}</td>
<td class="mono">${r.version}</td><td class="mono small">${r.path}</td><td>${used || html`<span class="muted">–</span>`}</td>
<td>${removable
    ? html`<button type="button" class="btn small danger" data-remove="${r.major}">${icon("trash")}Entfernen</button>`
    : html`<span class="muted small" title="${why}">${why}</span>`}</td></tr>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`<div class="page-head"><div><h1 class="page-title">Java</h1>
<p class="muted">Minecraft ab 1.20.5 braucht Java 21, 1.18 bis 1.20.4 Java 17, ältere Versionen Java 8 bis 11. Jeder Server nutzt das neueste passende Java.</p></div></div>
<section class="card"><h2 class="card-title">Installierte Java-Versionen</h2><div id="jv-list"><p class="muted">Lade …</p></div></section>
<section class="card"><h2 class="card-title">Java installieren</h2>
<form class="form row2" id="jv-form"><label class="field"><span>Version</span><select id="jv-major">${MAJORS.map((m) => html`<option value="${m}"${m === 21 ? " selected" : ""}>Java ${m}</option>`)}</select></label>
<div class="field"><span>&nbsp;</span><button type="submit" class="btn primary" id="jv-install">${icon("plus")}Installieren</button></div></form>
<p class="muted small">Geladen wird eine Java-Laufzeit für diesen Rechner, geprüft über ihre veröffentlichte Prüfsumme.</p></section>`);
  const box = $("#jv-list", page);

  async function load() {
    const [list, servers] = await Promise.all([
      api("GET", "/api/game/java"),
      api("GET", "/api/game/servers").catch(() => null),
    ]);
    if (!ctx.alive) return;
    const rows = Array.isArray(list) ? list : [];
    const srv = servers && Array.isArray(servers.servers) ? servers.servers : [];
    setHTML(box, rows.length
      ? html`<div class="dt-wrap"><table class="table"><thead><tr><th scope="col">Java</th><th scope="col">Version</th><th scope="col">Pfad</th><th scope="col">Genutzt von</th><th scope="col"></th></tr></thead>
<tbody>${rows.map((r) => runtimeRow(r, srv))}</tbody></table></div>`
      : html`<p class="muted">Kein Java installiert.</p>`);
  }

  box.addEventListener("click", async (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest("button[data-remove]") : null;
    if (!b) return;
    const major = b.dataset.remove;
    const ok = await confirmBox("Java entfernen", html`Java <strong>${major}</strong> wird vom Rechner entfernt.`, "Entfernen", true);
    if (!ok) return;
    try {
      await api("DELETE", "/api/game/java/" + encodeURIComponent(major));
      toast("Java " + major + " entfernt");
    } catch (e) {
      toast(e.message, true);
    }
    load().catch(() => {});
  });

  $("#jv-form", page).addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const major = Number($("#jv-major", page).value);
    let res;
    try {
      res = await api("POST", "/api/game/java", { major });
    } catch (e) {
      toast(e.message, true);
      return;
    }
    jobModal(res.job, "Java " + major + " wird installiert", () => load().catch(() => {}));
  });

  return load().catch((e) => { if (ctx.alive) setHTML(box, html`<div class="note bad">${e.message}</div>`); });
}
