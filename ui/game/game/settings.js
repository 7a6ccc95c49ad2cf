// The settings tab of a server page: the common keys of server.properties as
// a form with a short help each, every other key in a raw list (the panel's
// ports read-only), "Neustart nötig" while a running server has not read the
// saved file yet.
import { html, setHTML, $, api, toast, icon } from "/lib/panel.js";

const BOOL = "bool";
// The form: key, label, kind, help, and for the kind its limits. The values
// shown for a missing key are the game's own defaults.
export const FORM = [
  { key: "motd", label: "Nachricht des Tages (MOTD)", kind: "motd", def: "A Minecraft Server",
    help: "Erscheint in der Serverliste des Spiels. Höchstens 150 Zeichen in zwei Zeilen; §-Farbcodes sind erlaubt." },
  { key: "difficulty", label: "Schwierigkeit", kind: "select", def: "easy",
    options: [["peaceful", "Friedlich"], ["easy", "Einfach"], ["normal", "Normal"], ["hard", "Schwer"]],
    help: "Wie viel Schaden Monster anrichten und wie schnell der Hunger kommt." },
  { key: "gamemode", label: "Spielmodus", kind: "select", def: "survival",
    options: [["survival", "Überleben"], ["creative", "Kreativ"], ["adventure", "Abenteuer"], ["spectator", "Zuschauer"]],
    help: "Der Modus neuer Spieler." },
  { key: "max-players", label: "Maximale Spielerzahl", kind: "number", min: 1, max: 1000, def: "20",
    help: "So viele Spieler können gleichzeitig online sein (1–1000)." },
  { key: "view-distance", label: "Sichtweite", kind: "number", min: 3, max: 32, def: "10",
    help: "In Chunks (3–32). Höhere Werte kosten Arbeitsspeicher und Rechenzeit." },
  { key: "simulation-distance", label: "Simulationsweite", kind: "number", min: 3, max: 32, def: "10",
    help: "Bis zu dieser Entfernung in Chunks (3–32) wachsen Pflanzen und bewegen sich Kreaturen." },
  { key: "spawn-protection", label: "Spawn-Schutz", kind: "number", min: 0, max: 10000, def: "16",
    help: "Radius in Blöcken um den Spawn, in dem nur Operatoren bauen; 0 schaltet ihn ab." },
  { key: "level-name", label: "Weltname", kind: "level", def: "world",
    help: "Ordner der Welt im Serververzeichnis. Ein neuer Name erzeugt beim nächsten Start eine neue Welt." },
  { key: "level-seed", label: "Seed", kind: "seed", def: "",
    help: "Startwert für neue Welten, leer für einen zufälligen. Wirkt nur auf neu erzeugte Welten." },
  { key: "hardcore", label: "Hardcore", kind: BOOL, def: "false", help: "Schwer und ohne zweites Leben: nach dem Tod nur noch Zuschauer." },
  { key: "pvp", label: "PvP", kind: BOOL, def: "true", help: "Spieler können einander Schaden zufügen." },
  { key: "online-mode", label: "Online-Modus", kind: BOOL, def: "true",
    help: "Spieler werden beim Kontodienst geprüft. Aus nur hinter einem Proxy – sonst kann sich jeder als jeder ausgeben." },
  { key: "white-list", label: "Whitelist", kind: BOOL, def: "false", help: "Nur Spieler auf der Whitelist dürfen beitreten." },
  { key: "enforce-whitelist", label: "Whitelist durchsetzen", kind: BOOL, def: "false",
    help: "Wer nicht mehr auf der Whitelist steht, wird beim Neuladen der Liste vom Server geworfen." },
  { key: "allow-flight", label: "Fliegen erlauben", kind: BOOL, def: "false",
    help: "Sonst wirft der Server Spieler, die (etwa mit Mods) fliegen." },
  { key: "spawn-monsters", label: "Monster", kind: BOOL, def: "true", help: "Feindliche Kreaturen erscheinen." },
  { key: "enable-command-block", label: "Befehlsblöcke", kind: BOOL, def: "false", help: "Befehlsblöcke führen ihre Befehle aus." },
];
const FORM_KEYS = new Set(FORM.map((f) => f.key));

// The form's own check of a value, the same rules the server applies; "" when
// it is fine, else the German text shown below the field.
export function checkValue(f, v) {
  const s = String(v);
  if (f.kind === "number") {
    const n = Number(s);
    return /^-?\d+$/.test(s) && n >= f.min && n <= f.max ? "" : `Eine ganze Zahl von ${f.min} bis ${f.max}.`;
  }
  if (f.kind === "motd") {
    if ([...s].length > 150) return "Höchstens 150 Zeichen.";
    if (s.split("\n").length > 2) return "Höchstens zwei Zeilen.";
    return /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/.test(s) ? "Keine Steuerzeichen." : "";
  }
  if (f.kind === "level") {
    return /^[A-Za-z0-9_\-][A-Za-z0-9_\-. ]{0,63}$/.test(s) && !s.endsWith(" ")
      ? "" : "1–64 Zeichen aus A–Z, a–z, 0–9, Leerzeichen, _ - . (nicht am Anfang).";
  }
  if (f.kind === "seed") return [...s].length > 100 || /[\u0000-\u001f\u007f-\u009f]/.test(s) ? "Höchstens 100 Zeichen, keine Steuerzeichen." : "";
  return "";
}

function field(f) {
  const id = "st-" + f.key;
  const help = html`<small class="st-help" id="${id}-help">${f.help}</small><small class="st-err" id="${id}-err" role="alert"></small>`;
  if (f.kind === BOOL) {
    return html`<div class="st-field st-bool"><label class="st-switch"><input type="checkbox" id="${id}" data-key="${f.key}" aria-describedby="${id}-help">
<span>${f.label}</span></label>${help}</div>`;
  }
  let input;
  if (f.kind === "select") {
    input = html`<select id="${id}" data-key="${f.key}" aria-describedby="${id}-help">${f.options.map(([v, t]) => html`<option value="${v}">${t}</option>`)}</select>`;
  } else if (f.kind === "number") {
    input = html`<input type="number" id="${id}" data-key="${f.key}" min="${f.min}" max="${f.max}" step="1" inputmode="numeric" aria-describedby="${id}-help">`;
  } else if (f.kind === "motd") {
    input = html`<textarea id="${id}" data-key="${f.key}" rows="2" maxlength="160" aria-describedby="${id}-help"></textarea>`;
  } else {
    input = html`<input type="text" id="${id}" data-key="${f.key}" maxlength="${f.kind === "seed" ? 100 : 64}" spellcheck="false" aria-describedby="${id}-help">`;
  }
  return html`<div class="st-field"><label for="${id}"><span>${f.label}</span></label>${input}${help}</div>`;
}

// box: the tab's element; server: the record (id, name); ctx: the page's context.
export function mountSettings(box, server, ctx) {
  const base = "/api/game/servers/" + encodeURIComponent(server.id);
  setHTML(box, html`<div class="gs-settings">
<div class="note warn st-restart" id="st-restart" hidden><strong>Neustart nötig</strong> – der Server liest die Einstellungen nur beim Start.
<button type="button" class="btn small" id="st-restart-btn">${icon("restart")}Jetzt neu starten</button></div>
<form class="st-form" id="st-form" novalidate>
<section class="card"><h2 class="card-title">Einstellungen</h2><div class="st-grid" id="st-fields">${FORM.map(field)}</div></section>
<section class="card"><h2 class="card-title">Weitere Schlüssel</h2>
<p class="muted small">Alle übrigen Einträge der server.properties. Kommentare, Reihenfolge und unbekannte Schlüssel bleiben erhalten.</p>
<div id="st-raw"><p class="muted">Lade …</p></div>
<div class="st-add"><label class="sr-only" for="st-new-key">Neuer Schlüssel</label><input id="st-new-key" placeholder="neuer-schluessel" spellcheck="false" autocomplete="off">
<label class="sr-only" for="st-new-value">Wert</label><input id="st-new-value" placeholder="Wert" spellcheck="false" autocomplete="off">
<button type="button" class="btn" id="st-add-btn">${icon("plus")}Hinzufügen</button></div></section>
<div class="st-actions"><button type="submit" class="btn primary" id="st-save">Speichern</button><span class="st-form-err" id="st-form-err" role="alert"></span></div>
</form></div>`);
  let loaded = new Map(); // key → value as in the file
  let owned = [];
  const removed = new Set();
  const added = new Map();

  function setRestart(on) {
    $("#st-restart", box).hidden = !on;
  }

  function drawRaw() {
    const rows = [];
    for (const [k, v] of loaded) {
      if (FORM_KEYS.has(k) || removed.has(k)) continue;
      rows.push([k, v, owned.includes(k)]);
    }
    for (const [k, v] of added) rows.push([k, v, false, true]);
    setHTML($("#st-raw", box), rows.length
      ? html`<div class="dt-wrap"><table class="table st-raw"><thead><tr><th scope="col">Schlüssel</th><th scope="col">Wert</th><th scope="col"><span class="sr-only">Aktion</span></th></tr></thead>
<tbody>${rows.map(([k, v, own, isNew]) => html`<tr><td class="mono small">${k}${isNew ? html` <span class="badge info">neu</span>` : ""}</td>
<td>${own ? html`<span class="mono">${v}</span> <span class="badge plain" title="Vom Panel verwaltet">vom Panel verwaltet</span>`
    : html`<input class="st-raw-val" data-raw="${k}" value="${v}" aria-label="${"Wert von " + k}" spellcheck="false" autocomplete="off">`}</td>
<td>${own ? "" : html`<button type="button" class="btn small danger" data-remove="${k}" aria-label="${k + " entfernen"}">${icon("trash")}</button>`}</td></tr>`)}</tbody></table></div>`
      : html`<p class="muted">Keine weiteren Schlüssel.</p>`);
  }

  function fill(d) {
    loaded = new Map((Array.isArray(d.entries) ? d.entries : []).map((e) => [String(e.key), String(e.value)]));
    owned = Array.isArray(d.owned) ? d.owned : [];
    removed.clear();
    added.clear();
    for (const f of FORM) {
      const el = $("#st-" + f.key, box);
      const v = loaded.has(f.key) ? loaded.get(f.key) : f.def;
      if (f.kind === BOOL) el.checked = v === "true";
      else el.value = v;
      $("#st-" + f.key + "-err", box).textContent = "";
    }
    drawRaw();
    setRestart(!!d.restart_needed);
  }

  async function load() {
    const d = await api("GET", base + "/settings");
    if (!ctx.alive) return;
    fill(d);
  }

  // What the form would change: the keys whose value differs from the file
  // (a key the file lacks counts only when it differs from the default).
  function changes() {
    const set = [];
    let bad = false;
    for (const f of FORM) {
      const el = $("#st-" + f.key, box);
      const v = f.kind === BOOL ? String(el.checked) : el.value;
      const err = checkValue(f, v);
      $("#st-" + f.key + "-err", box).textContent = err;
      el.setAttribute("aria-invalid", err ? "true" : "false");
      if (err) bad = true;
      const old = loaded.has(f.key) ? loaded.get(f.key) : f.def;
      if (v !== old) set.push({ key: f.key, value: v });
    }
    for (const input of box.querySelectorAll("input[data-raw]")) {
      const k = input.dataset.raw;
      if (added.has(k)) set.push({ key: k, value: input.value });
      else if (input.value !== loaded.get(k)) set.push({ key: k, value: input.value });
    }
    return { set, remove: [...removed], bad };
  }

  $("#st-raw", box).addEventListener("click", (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest("button[data-remove]") : null;
    if (!b) return;
    const k = b.dataset.remove;
    if (added.has(k)) added.delete(k);
    else removed.add(k);
    drawRaw();
  });

  $("#st-add-btn", box).addEventListener("click", () => {
    const k = $("#st-new-key", box).value.trim();
    const v = $("#st-new-value", box).value;
    const err = $("#st-form-err", box);
    if (!k || /[\u0000-\u001f\u007f]/.test(k) || k.length > 100) {
      err.textContent = "Ungültiger Schlüssel.";
      return;
    }
    if (FORM_KEYS.has(k) || owned.includes(k) || (loaded.has(k) && !removed.has(k)) || added.has(k)) {
      err.textContent = "Den Schlüssel „" + k + "“ gibt es schon.";
      return;
    }
    err.textContent = "";
    removed.delete(k);
    added.set(k, v);
    $("#st-new-key", box).value = "";
    $("#st-new-value", box).value = "";
    drawRaw();
  });

  $("#st-form", box).addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const { set, remove, bad } = changes();
    const err = $("#st-form-err", box);
    if (bad) {
      err.textContent = "Bitte die markierten Felder prüfen.";
      return;
    }
    if (!set.length && !remove.length) {
      err.textContent = "Keine Änderung.";
      return;
    }
    err.textContent = "";
    const btn = $("#st-save", box);
    btn.disabled = true;
    try {
      const res = await api("POST", base + "/settings", { set, remove });
      toast(res && res.restart_needed ? "Gespeichert – Neustart nötig" : "Einstellungen gespeichert");
      await load();
      if (res && res.restart_needed) setRestart(true);
    } catch (e) {
      err.textContent = e.message;
    } finally {
      btn.disabled = false;
    }
  });

  $("#st-restart-btn", box).addEventListener("click", async () => {
    try {
      await api("POST", base + "/action", { op: "restart" });
      toast("Server startet neu");
      setRestart(false);
    } catch (e) {
      toast(e.message, true);
    }
  });

  return load().catch((e) => { if (ctx.alive) setHTML($("#st-fields", box), html`<div class="note bad">${e.message}</div>`); });
}
