// IP addresses per interface; only the extra addresses the panel manages can
// be added, changed or removed. Every change sends the interface's whole new
// list of extra addresses.
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { openModal, modalHead, confirmBox } from "../lib/modal.js";
import { pageHead, firstLoad, errNote, formError, busy } from "../lib/view.js";

export function origin(a) {
  if (a.managed) return "zusätzlich";
  if (a.main) return "Haupt-IP vom Anbieter";
  return "vom System";
}

// The extra addresses of an interface, in their order.
export function extras(iface) {
  return (Array.isArray(iface && iface.addrs) ? iface.addrs : []).filter((a) => a && a.managed).map((a) => a.cidr);
}

// Without a prefix a single address is meant: /32 for IPv4, /128 for IPv6.
export function withPrefix(s) {
  const t = String(s || "").trim();
  if (!t || t.includes("/")) return t;
  return t + (t.includes(":") ? "/128" : "/32");
}

function ifaceCard(f) {
  const addrs = Array.isArray(f.addrs) ? f.addrs : [];
  return html`<section class="card block" data-iface="${f.name}"><div class="card-head"><h2 class="card-title">${f.name} ${f.up ? "" : html`<span class="badge bad">ausgeschaltet</span>`}</h2>
<button type="button" class="btn small primary" data-add="${f.name}">+ IP-Adresse</button></div>
${f.mac ? html`<p class="muted small mono">MAC ${f.mac}</p>` : ""}
<div class="dt-wrap"><table class="table"><thead><tr><th scope="col">Adresse</th><th scope="col">Typ</th><th scope="col">Herkunft</th><th scope="col"><span class="sr-only">Aktion</span></th></tr></thead>
<tbody>${addrs.length ? addrs.map((a) => html`<tr><td class="mono">${a.cidr}</td><td>${a.v6 ? "IPv6" : "IPv4"} · ${a.scope}</td>
<td>${a.managed ? html`<span class="badge info">zusätzlich</span>` : origin(a)}</td>
<td class="cell-act">${a.managed ? html`<button type="button" class="btn small" data-edit="${a.cidr}" data-in="${f.name}">Ändern</button> <button type="button" class="btn small" data-del="${a.cidr}" data-in="${f.name}">Entfernen</button>` : ""}</td></tr>`)
    : html`<tr><td colspan="4" class="dt-empty">Keine Adressen.</td></tr>`}</tbody></table></div></section>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/tools">← Einstellungen</a>${pageHead("IP-Adressen", "Die Adressen der Netzwerkschnittstellen und zusätzliche IP-Adressen.")}
<div class="note">Die Haupt-IP vom Anbieter wird nie geändert. Zusätzliche Adressen setzt das Panel sofort und richtet sie so ein, dass sie einen Neustart überstehen.</div>
<div id="ips"><div class="card muted">Lade …</div></div>`);
  const box = $("#ips", page);
  let ifaces = [];

  async function load() {
    const d = await api("GET", "/api/system/ips");
    if (!ctx.alive) return;
    ifaces = Array.isArray(d && d.ifaces) ? d.ifaces : [];
    setHTML(box, ifaces.length ? html`${ifaces.map(ifaceCard)}` : html`<div class="card empty-state">Keine Netzwerkschnittstellen gefunden.</div>`);
  }
  const reload = () => load().catch((e) => { if (ctx.alive) setHTML(box, errNote(e)); });
  const save = (iface, addrs) => api("POST", "/api/system/ips", { iface, addrs });

  function dialog(iface, old) {
    const h = openModal(html`${modalHead(old ? "IP-Adresse ändern" : "IP-Adresse hinzufügen")}<form id="ip-form" novalidate><div class="modal-body">
<label class="field"><span>Adresse auf ${iface}</span><input class="mono" id="ip-addr" value="${old || ""}" placeholder="z. B. 203.0.113.5 oder 2001:db8::5/64" autocomplete="off" required></label>
<p class="muted small">Ohne Präfix gilt die einzelne Adresse (/32 bei IPv4, /128 bei IPv6).</p><p class="form-error" id="ip-err" role="alert"></p></div>
<footer class="modal-foot"><button type="button" class="btn" data-close>Abbrechen</button><button type="submit" class="btn primary" id="ip-save">Speichern</button></footer></form>`);
    $("#ip-form", h.el).addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const err = $("#ip-err", h.el);
      const addr = withPrefix($("#ip-addr", h.el).value);
      if (!addr) { formError(err, "Bitte eine IP-Adresse angeben."); return; }
      const cur = extras(ifaces.find((f) => f.name === iface));
      const next = old ? cur.map((a) => (a === old ? addr : a)) : cur.concat([addr]);
      try {
        await busy($("#ip-save", h.el), () => save(iface, next));
      } catch (e) {
        formError(err, e);
        return;
      }
      h.close();
      toast(old ? "IP-Adresse geändert" : "IP-Adresse hinzugefügt");
      reload();
    });
  }

  on(box, "click", "button[data-add]", (ev, b) => dialog(b.dataset.add, ""));
  on(box, "click", "button[data-edit]", (ev, b) => dialog(b.dataset.in, b.dataset.edit));
  on(box, "click", "button[data-del]", async (ev, b) => {
    const iface = b.dataset.in, addr = b.dataset.del;
    if (!(await confirmBox("IP-Adresse entfernen?", addr + " wird von " + iface + " entfernt.", "Entfernen", true))) return;
    try {
      await save(iface, extras(ifaces.find((f) => f.name === iface)).filter((a) => a !== addr));
      toast("IP-Adresse entfernt");
    } catch (e) {
      toast(e.message, true);
    }
    reload();
  });
  return firstLoad(ctx, box, load);
}
