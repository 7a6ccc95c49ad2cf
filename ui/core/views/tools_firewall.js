// The firewall: switch on or off (a job), the rules with their deletion, the
// two forms for blocking an address and adding a rule, and what the server
// needs open.
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { openModal, modalHead, confirmBox, jobModal } from "../lib/modal.js";
import { pageHead, figure, firstLoad, errNote, formError, busy } from "../lib/view.js";

const ACTIONS = { ALLOW: ["ok", "erlaubt"], LIMIT: ["warn", "begrenzt"], DENY: ["bad", "gesperrt"], REJECT: ["bad", "gesperrt"] };

export function fromText(f) {
  return !f || f === "Anywhere" || f === "Anywhere on all" ? "überall" : f;
}

// "frei", "fehlt" or "wird freigegeben" for one needed port.
export function needState(fw, need) {
  const rules = Array.isArray(fw.rules) ? fw.rules : [];
  const open = rules.some((r) => r.action === "ALLOW" && r.to === need.port && (r.from === "Anywhere" || r.from === "Anywhere on all"));
  if (open) return ["ok", "frei"];
  return fw.active ? ["bad", "fehlt"] : ["info", "wird freigegeben"];
}

function content(fw) {
  const rules = Array.isArray(fw.rules) ? fw.rules : [];
  const needs = Array.isArray(fw.needs) ? fw.needs : [];
  const allows = rules.filter((r) => r.action === "ALLOW").length;
  return html`<div class="figs">${figure("Zustand", fw.active ? "aktiv" : "aus", fw.installed === false ? "ufw ist nicht installiert" : "eingehend: " + (fw.incoming === "allow" ? "erlaubt" : "gesperrt"), fw.active ? "good" : "")}
${figure("Erlaubt", String(allows), "Regeln, die Verkehr zulassen")}${figure("Andere Regeln", String(rules.length - allows), "Sperren und Begrenzungen")}
${figure("SSH-Port", String(fw.ssh_port || 22), "bleibt immer offen")}</div>
${fw.active ? "" : html`<div class="note warn">Die Firewall ist aus. Beim Einschalten gibt das Panel zuerst alle Ports frei, die der Server braucht.${fw.installed === false ? " ufw wird dabei installiert." : ""}</div>`}
<section class="card block"><div class="card-head"><h2 class="card-title">Regeln</h2><div class="btn-row"><button type="button" class="btn small" id="fw-block">IP sperren</button><button type="button" class="btn small primary" id="fw-add">+ Regel</button></div></div>
<div class="dt-wrap"><table class="table"><thead><tr><th scope="col">Nr.</th><th scope="col">Port</th><th scope="col">Aktion</th><th scope="col">Quelle</th><th scope="col">Bemerkung</th><th scope="col"><span class="sr-only">Aktion</span></th></tr></thead>
<tbody>${rules.length ? rules.map((r) => {
    const [k, t] = ACTIONS[r.action] || ["plain", r.action];
    return html`<tr><td>${r.num}</td><td class="mono">${r.to === "Anywhere" ? "alle" : r.to}${r.v6 ? html` <span class="badge plain">IPv6</span>` : ""}</td><td><span class="badge ${k}">${t}</span></td>
<td class="mono">${fromText(r.from)}</td><td>${r.comment || ""}</td>
<td class="cell-act">${r.guard ? html`<span class="muted small" title="hält den Zugang zum Server offen">geschützt</span>` : html`<button type="button" class="btn small" data-num="${r.num}" data-raw="${r.raw}">Löschen</button>`}</td></tr>`;
  }) : html`<tr><td colspan="6" class="dt-empty">Keine Regeln.</td></tr>`}</tbody></table></div></section>
<section class="card block"><h2 class="card-title">Das braucht der Server</h2><div class="dt-wrap"><table class="table"><thead><tr><th scope="col">Port</th><th scope="col">Wofür</th><th scope="col">Status</th></tr></thead>
<tbody>${needs.map((n) => { const [k, t] = needState(fw, n); return html`<tr><td class="mono">${n.port}</td><td>${n.comment}</td><td><span class="badge ${k}">${t}</span></td></tr>`; })}</tbody></table></div></section>`;
}

function ruleDialog(blockOnly, onSaved) {
  const body = blockOnly
    ? html`<label class="field"><span>IP-Adresse oder Netz</span><input class="mono" id="fr-from" placeholder="z. B. 203.0.113.7 oder 203.0.113.0/24" autocomplete="off" required></label>`
    : html`<div class="row2"><label class="field"><span>Aktion</span><select id="fr-action"><option value="allow">erlauben</option><option value="deny">sperren</option></select></label>
<label class="field"><span>Protokoll</span><select id="fr-proto"><option value="tcp">TCP</option><option value="udp">UDP</option><option value="">TCP und UDP</option></select></label></div>
<label class="field"><span>Port oder Bereich</span><input class="mono" id="fr-port" placeholder="z. B. 8080 oder 30000:30100" autocomplete="off"></label>
<label class="field"><span>Quelle (optional)</span><input class="mono" id="fr-from" placeholder="leer = überall" autocomplete="off"></label>`;
  const h = openModal(html`${modalHead(blockOnly ? "IP sperren" : "Regel hinzufügen")}<form id="fr-form" novalidate><div class="modal-body">${body}
<label class="field"><span>Bemerkung (optional)</span><input id="fr-comment" maxlength="60" autocomplete="off"></label><p class="form-error" id="fr-err" role="alert"></p></div>
<footer class="modal-foot"><button type="button" class="btn" data-close>Abbrechen</button><button type="submit" class="btn ${blockOnly ? "danger" : "primary"}" id="fr-save">${blockOnly ? "Sperren" : "Hinzufügen"}</button></footer></form>`);
  $("#fr-form", h.el).addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const v = (id) => { const e = $("#" + id, h.el); return e ? e.value.trim() : ""; };
    const rule = blockOnly
      ? { action: "deny", port: "", proto: "", from: v("fr-from"), comment: v("fr-comment") }
      : { action: v("fr-action"), port: v("fr-port"), proto: v("fr-proto"), from: v("fr-from"), comment: v("fr-comment") };
    const err = $("#fr-err", h.el);
    formError(err, "");
    try {
      await busy($("#fr-save", h.el), () => api("POST", "/api/firewall/rules", rule));
    } catch (e) {
      formError(err, e);
      return;
    }
    h.close();
    toast(blockOnly ? rule.from + " gesperrt" : "Regel hinzugefügt");
    onSaved();
  });
}

export function mount(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/tools">← Einstellungen</a>${pageHead("Firewall", "Eingehende Verbindungen erlauben, sperren und begrenzen.", html`<span id="fw-toggle-box"></span>`)}
<div id="fw"><div class="card muted">Lade …</div></div>`);
  const box = $("#fw", page);
  let fw = null;

  async function load() {
    const d = await api("GET", "/api/firewall");
    if (!ctx.alive) return;
    fw = d || {};
    setHTML($("#fw-toggle-box", page), fw.active
      ? html`<button type="button" class="btn" id="fw-toggle">Ausschalten</button>`
      : html`<button type="button" class="btn primary" id="fw-toggle">Einschalten</button>`);
    setHTML(box, content(fw));
  }
  const reload = () => load().catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); });

  on(page, "click", "#fw-toggle", async () => {
    const on_ = !fw.active;
    const needs = Array.isArray(fw.needs) ? fw.needs : [];
    const text = on_
      ? "Zuerst werden diese Ports freigegeben: " + needs.map((n) => n.port + " (" + n.comment + ")").join(", ") + ". Danach wird alles andere Eingehende gesperrt."
      : "Ohne Firewall sind alle Ports des Servers von außen erreichbar.";
    if (!(await confirmBox(on_ ? "Firewall einschalten?" : "Firewall ausschalten?", text, on_ ? "Einschalten" : "Ausschalten", !on_))) return;
    let r;
    try {
      r = await api("POST", "/api/firewall/enable", { on: on_ });
    } catch (e) {
      toast(e.message, true);
      return;
    }
    jobModal(r.job, on_ ? "Firewall einschalten" : "Firewall ausschalten", () => ctx.after(500, reload));
  });
  on(page, "click", "#fw-add", () => ruleDialog(false, reload));
  on(page, "click", "#fw-block", () => ruleDialog(true, reload));
  on(box, "click", "button[data-num]", async (ev, b) => {
    if (!(await confirmBox("Regel löschen?", "Regel " + b.dataset.num + ": " + b.dataset.raw, "Löschen", true))) return;
    try {
      await api("POST", "/api/firewall/rules/delete", { num: Number(b.dataset.num), raw: b.dataset.raw });
      toast("Regel gelöscht");
    } catch (e) {
      toast(e.message, true);
    }
    reload();
  });
  return firstLoad(ctx, box, load);
}
