// Restart and power-off, each one minute ahead and cancellable until then.
import { html, setHTML, $, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { confirmBox } from "../lib/modal.js";
import { fmtDate } from "../lib/format.js";
import { pageHead, firstLoad } from "../lib/view.js";
import { icon } from "../lib/icons.js";

const OPS = {
  reboot: ["Server neu starten?", "Der Server startet in einer Minute neu. Alle Gameserver und das Panel sind dann für kurze Zeit nicht erreichbar.", "Neu starten"],
  poweroff: ["Server herunterfahren?", "Der Server schaltet sich in einer Minute aus. Danach lässt er sich nur über den Anbieter wieder einschalten.", "Herunterfahren"],
};

function modeText(m) {
  if (m === "reboot") return "Neustart";
  if (m === "poweroff") return "Herunterfahren";
  return m || "Neustart/Herunterfahren";
}

function content(ps) {
  const p = ps || {};
  return html`${p.scheduled ? html`<div class="note bad power-note" role="alert"><span>${modeText(p.mode)} geplant für ${fmtDate(p.at)}.</span>
<button type="button" class="btn small" data-op="cancel">Abbrechen</button></div>` : ""}
<div class="grid2">
<section class="card power-card">${icon("restart", "tile-icon")}<h2 class="card-title">Neu starten</h2><p class="muted">Startet den Server in einer Minute neu. Gameserver mit Autostart laufen danach wieder an.</p>
<button type="button" class="btn primary" data-op="reboot">Neu starten</button></section>
<section class="card power-card danger-card">${icon("power", "tile-icon")}<h2 class="card-title">Herunterfahren</h2><p class="muted">Schaltet den Server in einer Minute aus.</p>
<button type="button" class="btn danger" data-op="poweroff">Herunterfahren</button></section></div>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/tools">← Einstellungen</a>${pageHead("Neustart", "Server neu starten oder herunterfahren.")}<div id="pw"><div class="card muted">Lade …</div></div>`);
  const box = $("#pw", page);
  on(box, "click", "button[data-op]", async (ev, b) => {
    const op = b.dataset.op;
    if (OPS[op] && !(await confirmBox(OPS[op][0], OPS[op][1], OPS[op][2], op === "poweroff"))) return;
    b.disabled = true;
    try {
      const ps = await api("POST", "/api/system/power", { op });
      if (!ctx.alive) return;
      setHTML(box, content(ps));
      toast(op === "cancel" ? "Abgebrochen" : op === "reboot" ? "Neustart in 1 Minute angesetzt" : "Herunterfahren in 1 Minute angesetzt");
    } catch (e) {
      toast(e.message, true);
      if (b.isConnected) b.disabled = false;
    }
  });
  return firstLoad(ctx, box, async () => {
    const info = await api("GET", "/api/system/info");
    if (ctx.alive) setHTML(box, content(info && info.power));
  });
}
