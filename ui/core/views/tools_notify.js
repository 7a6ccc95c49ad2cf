// "Benachrichtigungen": which events are told, the webhooks and the e-mail
// channel, a test message per channel, and the delivery log. Secrets
// (webhook addresses, tokens, the SMTP password) are write-only: the page
// never receives them, an empty field keeps the stored value.
import { html, setHTML, $, $$ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { fmtDate } from "../lib/format.js";
import { dataTable } from "../lib/table.js";
import { pageHead, firstLoad, formError, busy } from "../lib/view.js";

export const FORMATS = [["json", "JSON (allgemein)"], ["discord", "Discord"], ["slack", "Slack"]];
export const SECURITY = [["starttls", "STARTTLS"], ["tls", "TLS"], ["none", "keine (nur localhost)"]];

// The recipients as typed: one per line or separated by commas/semicolons.
export function splitRecipients(text) {
  return String(text || "").split(/[\s,;]+/).map((s) => s.trim()).filter(Boolean);
}

// A webhook's address field: what is stored is shown only as a hint.
export function secretPlaceholder(set, hint, empty) {
  if (!set) return empty;
  return "gespeichert" + (hint ? " (" + hint + ")" : "") + " – leer lassen zum Behalten";
}

// The delivery log's result as a badge kind.
export function resultKind(r) {
  if (r === "gesendet") return "ok";
  if (r === "Fehler") return "warn";
  return "bad";
}

function options(list, cur) {
  return list.map(([v, t]) => html`<option value="${v}"${v === cur ? " selected" : ""}>${t}</option>`);
}

function hookRow(w, i) {
  return html`<fieldset class="nt-hook" data-i="${i}" data-id="${w.id || ""}">
<legend>Webhook ${i + 1}</legend>
<div class="nt-grid"><label class="field"><span>Name</span><input class="nt-name" value="${w.name || ""}" maxlength="60" autocomplete="off"></label>
<label class="field"><span>Format</span><select class="nt-format">${options(FORMATS, w.format || "json")}</select></label></div>
<label class="field"><span>Adresse (URL)</span><input class="nt-url mono" type="password" autocomplete="off" spellcheck="false" placeholder="${secretPlaceholder(w.url_set, w.url_hint, "https://…")}"></label>
<label class="field nt-token-field"${w.format && w.format !== "json" ? " hidden" : ""}><span>Token (optional, als „Authorization: Bearer …“)</span><input class="nt-token mono" type="password" autocomplete="off" placeholder="${secretPlaceholder(w.token_set, "", "")}"></label>
<div class="btn-row nt-actions"><button type="button" class="btn nt-test">Test senden</button><button type="button" class="btn danger nt-remove">Entfernen</button><span class="nt-result" role="status"></span></div>
</fieldset>`;
}

function logTable(el, entries) {
  dataTable(el, {
    id: "notify-log",
    rows: entries,
    defaults: { sort: "time", dir: "desc", size: 10 },
    empty: "Noch nichts gesendet.",
    columns: [
      { key: "time", label: "Zeit", render: (e) => fmtDate(e.time), value: (e) => e.time },
      { key: "channel", label: "Kanal" },
      { key: "event", label: "Ereignis", render: (e) => e.event + (e.server ? " – " + e.server : "") },
      { key: "result", label: "Ergebnis", render: (e) => html`<span class="badge ${resultKind(e.result)}">${e.result}</span>${e.attempt > 1 ? html` <span class="muted small">Versuch ${e.attempt}</span>` : ""}` },
      { key: "error", label: "Fehler", render: (e) => html`<span class="nt-error">${e.error || ""}</span>` },
    ],
  });
}

export function mount(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/tools">← Einstellungen</a>${pageHead("Benachrichtigungen", "Webhooks und E-Mail, wenn ein Gameserver abstürzt, eine Sicherung fehlschlägt oder die Festplatte voll wird.")}<div id="nt"><div class="card muted">Lade …</div></div>`);
  const box = $("#nt", page);
  let cfg = null;
  let hooks = [];
  let limit = null; // the game servers' crash-loop limit, when the product has one

  function draw() {
    const m = cfg.mail || {};
    setHTML(box, html`<form id="nt-form" novalidate>
<section class="card form-card"><h2 class="card-title">Ereignisse</h2>
${(cfg.events || []).map((e) => html`<label class="check"><input type="checkbox" class="nt-event" data-key="${e.key}"${e.on ? " checked" : ""}><span>${e.name}</span></label>`)}
</section>
<section class="card form-card"><h2 class="card-title">Webhooks</h2>
<div id="nt-hooks">${hooks.length ? hooks.map(hookRow) : html`<p class="muted" id="nt-nohooks">Noch kein Webhook.</p>`}</div>
<button type="button" class="btn" id="nt-add"${hooks.length >= 10 ? " disabled" : ""}>+ Webhook hinzufügen</button>
</section>
<section class="card form-card" id="nt-mail"><h2 class="card-title">E-Mail (SMTP)</h2>
<label class="check"><input type="checkbox" id="nt-mail-on"${m.on ? " checked" : ""}><span>Benachrichtigungen per E-Mail senden</span></label>
<div class="nt-grid"><label class="field"><span>SMTP-Server</span><input id="nt-host" value="${m.host || ""}" placeholder="smtp.example.com" autocomplete="off" spellcheck="false"></label>
<label class="field nt-port"><span>Port</span><input id="nt-port" type="number" min="1" max="65535" value="${m.port || 587}"></label></div>
<label class="field"><span>Verschlüsselung</span><select id="nt-security">${options(SECURITY, m.security || "starttls")}</select></label>
<div class="nt-grid"><label class="field"><span>Benutzer</span><input id="nt-user" value="${m.user || ""}" autocomplete="off" spellcheck="false"></label>
<label class="field"><span>Passwort</span><input id="nt-pass" type="password" autocomplete="new-password" placeholder="${secretPlaceholder(m.password_set, "", "")}"></label></div>
<label class="field"><span>Absender</span><input id="nt-from" value="${m.from || ""}" placeholder="panel@example.com" autocomplete="off" spellcheck="false"></label>
<label class="field"><span>Empfänger (einer pro Zeile)</span><textarea id="nt-to" rows="3" spellcheck="false">${(m.to || []).join("\n")}</textarea></label>
<div class="btn-row"><button type="button" class="btn" id="nt-mail-test">Test senden</button><span class="nt-result" id="nt-mail-result" role="status"></span></div>
</section>
${limit ? html`<section class="card form-card" id="nt-limit"><h2 class="card-title">Absturzschleife</h2>
<p class="muted">Ein Gameserver, der so oft in diesem Zeitraum abstürzt, wird gestoppt und nicht mehr neu gestartet.</p>
<div class="nt-grid"><label class="field"><span>Abstürze</span><input id="nt-failures" type="number" min="1" max="20" value="${limit.failures}"></label>
<label class="field"><span>innerhalb von Minuten</span><input id="nt-minutes" type="number" min="1" max="1440" value="${limit.minutes}"></label></div>
</section>` : ""}
<p class="form-error" id="nt-err" role="alert"></p>
<button type="submit" class="btn primary" id="nt-save">Speichern</button>
</form>
<section class="card" id="nt-log-card"><h2 class="card-title">Zustellprotokoll</h2><p class="muted" id="nt-queued"></p><div id="nt-log"></div></section>`);
    $("#nt-form", box).addEventListener("submit", (ev) => { ev.preventDefault(); save().catch(() => {}); });
    $("#nt-add", box).addEventListener("click", () => { readHooks(); hooks.push({ format: "json" }); keep(() => draw()); });
    $("#nt-mail-test", box).addEventListener("click", () => test("mail", $("#nt-mail-result", box), $("#nt-mail-test", box)));
    for (const fs of $$(".nt-hook", box)) {
      const i = Number(fs.dataset.i);
      $(".nt-remove", fs).addEventListener("click", () => { readHooks(); hooks.splice(i, 1); keep(() => draw()); });
      $(".nt-test", fs).addEventListener("click", () => test(i, $(".nt-result", fs), $(".nt-test", fs)));
      $(".nt-format", fs).addEventListener("change", (ev) => { $(".nt-token-field", fs).hidden = ev.target.value !== "json"; });
    }
    loadLog().catch(() => {});
  }

  // Redraws without losing what was typed into the mail fields.
  function keep(fn) {
    const m = readMail();
    const events = readEvents();
    const lim = $("#nt-failures", box) ? [$("#nt-failures", box).value, $("#nt-minutes", box).value] : null;
    fn();
    if (lim) [$("#nt-failures", box).value, $("#nt-minutes", box).value] = lim;
    $("#nt-mail-on", box).checked = m.on;
    for (const [k, v] of [["#nt-host", m.host], ["#nt-port", m.port], ["#nt-security", m.security], ["#nt-user", m.user],
      ["#nt-pass", m.password], ["#nt-from", m.from]]) $(k, box).value = v;
    $("#nt-to", box).value = m.to.join("\n");
    for (const c of $$(".nt-event", box)) c.checked = events[c.dataset.key] !== false;
  }

  function readHooks() {
    hooks = $$(".nt-hook", box).map((fs, i) => ({
      ...hooks[i],
      id: fs.dataset.id,
      name: $(".nt-name", fs).value,
      format: $(".nt-format", fs).value,
      url: $(".nt-url", fs).value,
      token: $(".nt-token", fs).value,
    }));
    return hooks;
  }

  function readMail() {
    return {
      on: $("#nt-mail-on", box).checked,
      host: $("#nt-host", box).value.trim(),
      port: Number($("#nt-port", box).value) || 0,
      security: $("#nt-security", box).value,
      user: $("#nt-user", box).value,
      password: $("#nt-pass", box).value,
      from: $("#nt-from", box).value.trim(),
      to: splitRecipients($("#nt-to", box).value),
    };
  }

  function readEvents() {
    const out = {};
    for (const c of $$(".nt-event", box)) out[c.dataset.key] = c.checked;
    return out;
  }

  // quiet: saved on the way to a test message, which shows its own result
  async function save(quiet) {
    const err = $("#nt-err", box);
    formError(err, "");
    const body = {
      webhooks: readHooks().map((w) => ({ id: w.id || "", name: w.name, format: w.format, url: w.url || "", token: w.token || "" })),
      mail: readMail(),
      events: readEvents(),
    };
    const lim = limit && $("#nt-failures", box)
      ? { failures: Number($("#nt-failures", box).value) || 0, minutes: Number($("#nt-minutes", box).value) || 0 } : null;
    try {
      const r = await busy($("#nt-save", box), async () => {
        if (lim && (lim.failures !== limit.failures || lim.minutes !== limit.minutes)) {
          limit = await api("POST", "/api/game/crashlimit", lim);
        }
        return api("POST", "/api/notifications", body);
      });
      if (!ctx.alive) return null;
      cfg = r;
      hooks = (r.webhooks || []).slice();
      draw();
      if (!quiet) toast("Benachrichtigungen gespeichert");
      return r;
    } catch (e) {
      formError(err, e);
      throw e;
    }
  }

  // A test goes to the stored channel: the form is saved first.
  async function test(which, out, btn) {
    out.textContent = "";
    out.className = "nt-result";
    let saved;
    try {
      saved = await save(true);
    } catch (e) {
      return;
    }
    if (!saved || !ctx.alive) return;
    const channel = which === "mail" ? "mail" : ((saved.webhooks || [])[which] || {}).id;
    const res = which === "mail" ? $("#nt-mail-result", box) : $(`.nt-hook[data-i="${which}"] .nt-result`, box);
    const b = which === "mail" ? $("#nt-mail-test", box) : $(`.nt-hook[data-i="${which}"] .nt-test`, box);
    if (!res) return;
    res.textContent = "Sende …";
    try {
      await busy(b, () => api("POST", "/api/notifications/test", { channel }));
      if (!ctx.alive) return;
      res.textContent = "Testnachricht gesendet";
      res.className = "nt-result ok";
    } catch (e) {
      if (!ctx.alive) return;
      res.textContent = e.message;
      res.className = "nt-result bad";
    }
    loadLog().catch(() => {});
  }

  async function loadLog() {
    const d = await api("GET", "/api/notifications/log");
    if (!ctx.alive || !$("#nt-log", box)) return;
    const n = Number(d && d.queued) || 0;
    $("#nt-queued", box).textContent = n ? n + (n === 1 ? " Nachricht wartet" : " Nachrichten warten") + " auf Zustellung." : "Keine Nachricht wartet.";
    logTable($("#nt-log", box), Array.isArray(d && d.log) ? d.log : []);
  }

  return firstLoad(ctx, box, async () => {
    cfg = await api("GET", "/api/notifications");
    limit = await api("GET", "/api/game/crashlimit").catch(() => null);
    if (!ctx.alive) return;
    hooks = (cfg.webhooks || []).slice();
    draw();
  }).then(() => ctx.every(15000, () => loadLog().catch(() => {})));
}
