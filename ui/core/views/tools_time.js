// System time: server time, time zone and synchronisation, and the form that
// changes zone and NTP.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { pageHead, figure, firstLoad, formError, busy } from "../lib/view.js";
import { ntpText, longDate } from "./sysinfo.js";

function figs(t) {
  return html`${figure("Serverzeit", t.now ? new Date(t.now).toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" }) : "–", longDate(t.now))}
${figure("Zeitzone", t.timezone || "–")}${figure("Zeitsynchronisation", ntpText(t), typeof t.ntp === "boolean" ? (t.ntp ? "NTP ist eingeschaltet" : "NTP ist ausgeschaltet") : "")}`;
}

export function mount(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/tools">← Einstellungen</a>${pageHead("Systemzeit", "Zeitzone und Zeitsynchronisation (NTP) des Servers.")}<div id="tt"><div class="card muted">Lade …</div></div>`);
  const box = $("#tt", page);
  return firstLoad(ctx, box, async () => {
    const [info, zones] = await Promise.all([api("GET", "/api/system/info"), api("GET", "/api/system/timezones")]);
    if (!ctx.alive) return;
    const t = (info && info.time) || {};
    const list = Array.isArray(zones) ? zones.slice() : [];
    if (t.timezone && !list.includes(t.timezone)) list.unshift(t.timezone);
    setHTML(box, html`<div class="figs figs3" id="tt-figs">${figs(t)}</div>
<form class="card form-card" id="tt-form"><label class="field"><span>Zeitzone</span><select id="tt-zone">${list.map((z) => html`<option value="${z}"${z === t.timezone ? " selected" : ""}>${z}</option>`)}</select></label>
<label class="check"><input type="checkbox" id="tt-ntp"${t.ntp ? " checked" : ""}><span>Uhrzeit automatisch über das Netz abgleichen (NTP)</span></label>
<p class="form-error" id="tt-err" role="alert"></p><button type="submit" class="btn primary" id="tt-save">Speichern</button></form>`);
    $("#tt-form", box).addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const err = $("#tt-err", box);
      formError(err, "");
      try {
        const r = await busy($("#tt-save", box), () => api("POST", "/api/system/time", { timezone: $("#tt-zone", box).value, ntp: $("#tt-ntp", box).checked }));
        if (!ctx.alive) return;
        setHTML($("#tt-figs", box), figs(Object.assign({}, t, r || {})));
        toast("Systemzeit gespeichert");
      } catch (e) {
        formError(err, e);
      }
    });
  });
}
