// System time: server time, time zone and synchronisation, and the form that
// changes zone and NTP.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { pageHead, figure, firstLoad, formError, busy } from "../lib/view.js";
import { ntpText, longDate } from "./sysinfo.js";
import { setServerZone, zoneParts, parseTime } from "../lib/format.js";

// The server's clock in the server's zone, labelled with it.
export function serverClock(now, zone) {
  const d = parseTime(now);
  if (!d) return "–";
  let p;
  try {
    p = zoneParts(d, zone || "");
  } catch (e) {
    p = zoneParts(d, "");
  }
  return p.hour + ":" + p.minute + (p.label ? " " + p.label : "");
}

function figs(t) {
  return html`${figure("Serverzeit", serverClock(t.now, t.timezone), longDate(t.now, t.timezone || undefined))}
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
${typeof t.ntp === "boolean" ? "" : html`<p class="muted" id="tt-ntp-unknown">Ob NTP läuft, konnte nicht abgefragt werden – die Einstellung bleibt unverändert, solange du den Haken nicht änderst.</p>`}
<p class="form-error" id="tt-err" role="alert"></p><button type="submit" class="btn primary" id="tt-save">Speichern</button></form>`);
    // An unknown NTP state is never sent as "off": only a state known or
    // chosen by the user goes with the zone.
    const ntpBox = $("#tt-ntp", box);
    let ntpTouched = false;
    if (typeof t.ntp !== "boolean") ntpBox.indeterminate = true;
    ntpBox.addEventListener("change", () => { ntpTouched = true; });
    $("#tt-form", box).addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const err = $("#tt-err", box);
      formError(err, "");
      try {
        const body = { timezone: $("#tt-zone", box).value };
        if (typeof t.ntp === "boolean" || ntpTouched) body.ntp = ntpBox.checked;
        const r = await busy($("#tt-save", box), () => api("POST", "/api/system/time", body));
        setServerZone((r && r.timezone) || body.timezone);
        if (!ctx.alive) return;
        setHTML($("#tt-figs", box), figs(Object.assign({}, t, r || {})));
        toast("Systemzeit gespeichert");
      } catch (e) {
        formError(err, e);
      }
    });
  });
}
