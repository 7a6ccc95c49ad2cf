// The create dialog: name, type, version, image, memory, port and the EULA;
// the creation is then followed in the job dialog.
import { html, setHTML, $, $$, api, openModal, modalHead, jobModal, fmtBytes } from "/lib/panel.js";

const RAM_CHOICES = [1024, 2048, 3072, 4096, 6144, 8192, 12288, 16384];
const EULA_URL = "https://aka.ms/MinecraftEULA";

export function defaultPort(list) {
  const p = list && Number(list.next_port);
  return p > 0 ? p : 25565;
}

function imageButton(img) {
  const pic = img.picture
    ? html`<img class="ip-pic" src="/api/game/images/${encodeURIComponent(img.id)}/bild" alt="" loading="lazy">`
    : html`<span class="ip-pic ip-ph" aria-hidden="true">${String(img.name || "?").charAt(0).toUpperCase()}</span>`;
  return html`<button type="button" class="ip-btn" data-image="${img.id}" aria-pressed="false">${pic}<span class="ip-text"><strong>${img.name}</strong><small>${img.game_name} ${img.version || ""} · ${fmtBytes(img.size)}</small></span></button>`;
}

// The offer shown when no installed Java fits the version: null when one fits.
export function javaOffer(fit) {
  const install = fit && Number(fit.install);
  if (!install) return null;
  const need = Number(fit.need) || install, max = Number(fit.max) || 0;
  const range = max ? "Java " + need + " bis " + max : "Java " + need;
  return {
    text: "Minecraft " + String(fit.version || "") + " braucht " + range + " – das ist auf diesem Server nicht installiert.",
    label: "Java " + install + " beim Erstellen mit installieren",
  };
}

// The first field that is not filled in as the dialog demands, with its text;
// the browser's own bubbles would speak the browser's language.
function formProblem(el) {
  const port = Number($("#cd-port", el).value);
  if (!$("#cd-name", el).value.trim()) return ["#cd-name", "Bitte einen Namen eingeben."];
  if (!Number.isInteger(port) || port < 1024 || port > 65535) return ["#cd-port", "Port muss zwischen 1024 und 65535 liegen"];
  if (!$("#cd-eula", el).checked) return ["#cd-eula", "Bitte die Minecraft-EULA akzeptieren."];
  return null;
}

// list: the last loaded server list (for next_port) or null; then: runs when
// a creation did not end well; image: an image ID to preselect.
export function createDialog(list, then, image) {
  const h = openModal(html`${modalHead("Gameserver erstellen")}
<form class="modal-body form" id="cd-form" novalidate>
<label class="field"><span>Name</span><input id="cd-name" name="name" maxlength="40" required placeholder="Survival mit Freunden" autocomplete="off"></label>
<label class="field"><span>Server-Typ</span><select id="cd-game" name="game"><option value="paper" selected>Paper (empfohlen, Plugins)</option><option value="vanilla">Vanilla (original)</option></select></label>
<label class="field"><span>Minecraft-Version</span><select id="cd-version" name="version"><option value="latest">Neueste stabile</option></select></label>
<div class="note warn" id="cd-java" hidden><p id="cd-java-text"></p><label class="check"><input type="checkbox" id="cd-java-install" checked> <span id="cd-java-label"></span></label></div>
<fieldset class="field ip"><legend>Vorlage (Image)</legend><div class="ip-grid" id="cd-images" role="group" aria-label="Vorlage (Image)"><span class="muted">Lade Images …</span></div><small class="muted" id="cd-images-note"></small></fieldset>
<div class="row2">
<label class="field"><span>Arbeitsspeicher</span><select id="cd-ram" name="ram">${RAM_CHOICES.map((m) => html`<option value="${m}"${m === 4096 ? " selected" : ""}>${m / 1024} GB</option>`)}</select></label>
<label class="field"><span>Port</span><input id="cd-port" name="port" type="number" min="1024" max="65535" required value="${defaultPort(list)}"></label>
</div>
<label class="check"><input type="checkbox" id="cd-eula" name="eula" required> <span>Ich akzeptiere die <a href="${EULA_URL}" target="_blank" rel="noopener noreferrer">Minecraft-EULA</a></span></label>
<p class="note">Der Server bekommt einen eigenen Linux-Benutzer und läuft als abgesicherter Systemdienst mit festem Speicherlimit.</p>
<p class="form-error" id="cd-error" role="alert"></p>
</form>
<footer class="modal-foot"><button type="button" class="btn" data-close>Abbrechen</button><button type="submit" form="cd-form" class="btn primary" id="cd-submit">Erstellen</button></footer>`);
  const el = h.el;
  const game = $("#cd-game", el), version = $("#cd-version", el), err = $("#cd-error", el);
  const grid = $("#cd-images", el);
  let images = [], chosen = "", versionsLoad = Promise.resolve(), versionsFor = 0;

  function loadVersions() {
    const my = ++versionsFor;
    setHTML(version, html`<option value="latest">Neueste stabile</option>`);
    versionsLoad = api("GET", "/api/game/versions?game=" + encodeURIComponent(game.value)).then(
      (list) => {
        if (!h.alive || my !== versionsFor) return;
        const vs = Array.isArray(list) ? list : [];
        setHTML(version, html`<option value="latest">Neueste stabile</option>${vs.map((v) => html`<option value="${v}">${v}</option>`)}`);
        checkJava();
      },
      (e) => { if (h.alive && my === versionsFor) err.textContent = "Versionsliste nicht verfügbar: " + e.message; },
    );
    return versionsLoad;
  }

  // Whether an installed Java can run the chosen version; when none can, the
  // dialog offers to install the fitting one with the server.
  let fitFor = 0;
  function checkJava() {
    const my = ++fitFor;
    const note = $("#cd-java", el);
    api("GET", "/api/game/java/fit?game=" + encodeURIComponent(game.value) + "&version=" + encodeURIComponent(version.value)).then(
      (d) => {
        if (!h.alive || my !== fitFor) return;
        const t = javaOffer(d);
        note.hidden = !t;
        if (!t) return;
        $("#cd-java-text", el).textContent = t.text;
        $("#cd-java-label", el).textContent = t.label;
        note.dataset.major = String(d.install);
      },
      () => { if (h.alive && my === fitFor) note.hidden = true; },
    );
  }

  function chooseVersion(v) {
    if (v && Array.from(version.options).some((o) => o.value === v)) version.value = v;
    checkJava();
  }

  function select(id) {
    chosen = id;
    for (const b of $$(".ip-btn", grid)) {
      const on = b.dataset.image === id;
      b.classList.toggle("selected", on);
      b.setAttribute("aria-pressed", String(on));
    }
    const img = images.find((i) => i.id === id);
    if (!img) return;
    if ((img.game === "paper" || img.game === "vanilla") && img.game !== game.value) {
      game.value = img.game;
      loadVersions().then(() => chooseVersion(img.version));
    } else {
      versionsLoad.then(() => chooseVersion(img.version));
    }
  }

  grid.addEventListener("click", (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest(".ip-btn") : null;
    if (b) select(b.dataset.image);
  });
  game.addEventListener("change", () => { err.textContent = ""; loadVersions(); });
  version.addEventListener("change", checkJava);
  loadVersions();

  api("GET", "/api/game/images").then(
    (d) => {
      if (!h.alive) return;
      images = Array.isArray(d && d.images) ? d.images : [];
      setHTML(grid, html`<button type="button" class="ip-btn" data-image="" aria-pressed="false"><span class="ip-pic ip-ph" aria-hidden="true">∅</span><span class="ip-text"><strong>Ohne Image</strong><small>leere Welt</small></span></button>${images.map(imageButton)}`);
      $("#cd-images-note", el).textContent = (d && d.error) || "";
      select(image && images.some((i) => i.id === image) ? image : "");
    },
    () => {
      if (!h.alive) return;
      images = [];
      setHTML(grid, html`<button type="button" class="ip-btn selected" data-image="" aria-pressed="true"><span class="ip-pic ip-ph" aria-hidden="true">∅</span><span class="ip-text"><strong>Ohne Image</strong><small>leere Welt</small></span></button>`);
      $("#cd-images-note", el).textContent = "Image-Server nicht erreichbar – Server wird ohne Image erstellt.";
      chosen = "";
    },
  );

  $("#cd-form", el).addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const bad = formProblem(el);
    if (bad) {
      err.textContent = bad[1];
      $(bad[0], el).focus();
      return;
    }
    const btn = $("#cd-submit", el);
    btn.disabled = true;
    err.textContent = "";
    const body = {
      name: $("#cd-name", el).value,
      game: game.value,
      version: version.value,
      ram: Number($("#cd-ram", el).value),
      port: Number($("#cd-port", el).value),
      eula: $("#cd-eula", el).checked,
      image_id: chosen,
      install_java: !$("#cd-java", el).hidden && $("#cd-java-install", el).checked,
    };
    let res;
    try {
      res = await api("POST", "/api/game/servers", body);
    } catch (e) {
      if (!h.alive) return;
      err.textContent = e.message;
      btn.disabled = false;
      return;
    }
    jobModal(res.job, "Gameserver wird installiert", (job) => {
      setTimeout(() => {
        if (job.status === "done") location.hash = "#/server/" + res.id;
        else if (then) then();
      }, 2000);
    });
  });
  return h;
}
