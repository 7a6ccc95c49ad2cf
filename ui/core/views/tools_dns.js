// DNS: up to three name servers, the first required.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { pageHead, firstLoad, formError, busy } from "../lib/view.js";

function managedText(m) {
  if (m === "systemd-resolved") return "Die Nameserver werden über systemd-resolved verwaltet.";
  if (m === "resolv.conf") return "Die Nameserver stehen in /etc/resolv.conf.";
  return m ? "Verwaltet über " + m + "." : "";
}

export function mount(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/tools">← Einstellungen</a>${pageHead("DNS", "Die Nameserver, die dieser Server für Namensauflösung fragt.")}<div id="dns"><div class="card muted">Lade …</div></div>`);
  const box = $("#dns", page);
  return firstLoad(ctx, box, async () => {
    const info = await api("GET", "/api/system/info");
    if (!ctx.alive) return;
    const cur = Array.isArray(info && info.dns) ? info.dns : [];
    setHTML(box, html`<form class="card form-card" id="dns-form" novalidate>
${[0, 1, 2].map((i) => html`<label class="field"><span>${i === 0 ? "Nameserver 1" : "Nameserver " + (i + 1) + " (optional)"}</span><input class="mono" id="dns-${i}" value="${cur[i] || ""}" placeholder="${["z. B. 1.1.1.1", "z. B. 9.9.9.9", ""][i]}"${i === 0 ? " required" : ""} autocomplete="off"></label>`)}
<p class="muted small" id="dns-managed">${managedText(info.dns_managed)}</p>
<p class="form-error" id="dns-err" role="alert"></p><button type="submit" class="btn primary" id="dns-save">Speichern</button></form>`);
    $("#dns-form", box).addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const err = $("#dns-err", box);
      formError(err, "");
      const servers = [0, 1, 2].map((i) => $("#dns-" + i, box).value.trim()).filter(Boolean);
      if (!$("#dns-0", box).value.trim()) {
        formError(err, "Bitte mindestens den ersten Nameserver angeben.");
        return;
      }
      try {
        const r = await busy($("#dns-save", box), () => api("POST", "/api/system/dns", { servers }));
        if (!ctx.alive) return;
        $("#dns-managed", box).textContent = managedText(r && r.dns_managed);
        toast("DNS-Server gespeichert");
      } catch (e) {
        formError(err, e);
      }
    });
  });
}
