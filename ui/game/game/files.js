// The files tab of a server page: browse the server's folder, edit text
// files, upload (several at once, with progress), download files and folders
// (as ZIP), make folders, rename and move, delete and unpack archives. Every
// path is relative to the server's folder; the agent refuses anything that
// would lead outside it.
import { html, setHTML, $, api, toast, confirmBox, jobModal, openModal, closeModal, modalHead, icon, fmtBytes, fmtDate } from "/lib/panel.js";

// Text files the editor opens (by name); others are offered for download.
const TEXT_EXT = /\.(txt|properties|json|ya?ml|toml|cfg|conf|ini|log|md|csv|sh|mcmeta|xml|html|js|lang|sk|secret|list)$/i;
const ARCHIVE_EXT = /\.(zip|tar\.gz|tgz)$/i;
export const MAX_EDIT = 2 << 20;

export function joinPath(dir, name) { return dir ? dir + "/" + name : name; }
export function parentOf(path) { const i = path.lastIndexOf("/"); return i < 0 ? "" : path.slice(0, i); }

// The editor shows line feeds only (a text area turns CRLF into LF); the line
// end the file used is put back on save.
export function lineEnd(text) { return /\r\n/.test(text) && !/(^|[^\r])\n/.test(text) ? "\r\n" : "\n"; }
export function withLineEnd(text, eol) { return eol === "\r\n" ? text.replace(/\r?\n/g, "\r\n") : text; }

export function canEdit(e) { return e.type === "file" && !e.odd && e.size <= MAX_EDIT && TEXT_EXT.test(e.name); }
export function isArchive(e) { return e.type === "file" && !e.odd && ARCHIVE_EXT.test(e.name); }

const TYPE_LABEL = { link: "Link", other: "Sonderdatei" };

// box: the tab's element; server: the record (id, name); ctx: the page's context.
export function mountFiles(box, server, ctx) {
  const base = "/api/game/servers/" + encodeURIComponent(server.id) + "/files";
  let dir = "";
  setHTML(box, html`<section class="card gs-files">
<div class="page-head gs-files-head"><nav class="gs-crumbs" id="fm-crumbs" aria-label="Ordner"></nav>
<div class="btn-row"><label class="btn primary gs-upload-btn">${icon("upload")}Hochladen<input type="file" id="fm-upload" multiple class="sr-only"></label>
<button type="button" class="btn" id="fm-mkdir">${icon("plus")}Neuer Ordner</button>
<a class="btn" id="fm-zip" download>Ordner als ZIP</a></div></div>
<div id="fm-uploads" class="gs-uploads"></div>
<div id="fm-list"><p class="muted">Lade …</p></div></section>`);
  const list = $("#fm-list", box);

  async function load(to) {
    if (to !== undefined) dir = to;
    let d;
    try {
      d = await api("GET", base + "?path=" + encodeURIComponent(dir));
    } catch (e) {
      if (ctx.alive) setHTML(list, html`<p class="note bad">${e.message}</p>`);
      return;
    }
    if (!ctx.alive) return;
    crumbs();
    $("#fm-zip", box).href = base + "/download?path=" + encodeURIComponent(dir);
    const rows = (d.entries || []).map(row);
    setHTML(list, html`<table class="table gs-files-table"><thead><tr><th>Name</th><th class="num">Größe</th><th class="gs-col-date">Geändert</th><th><span class="sr-only">Aktionen</span></th></tr></thead>
<tbody>${dir ? html`<tr><td colspan="4"><button type="button" class="linkish" data-up>${icon("servers")}..</button></td></tr>` : ""}${rows}</tbody></table>
${rows.length ? "" : html`<p class="muted">Dieser Ordner ist leer.</p>`}
${d.truncated ? html`<p class="note warn">Der Ordner hat mehr Einträge, als angezeigt werden.</p>` : ""}`);
  }

  function crumbs() {
    const parts = dir ? dir.split("/") : [];
    const links = [html`<button type="button" class="linkish" data-crumb="">Server</button>`];
    parts.forEach((p, i) => links.push(html` / <button type="button" class="linkish" data-crumb="${parts.slice(0, i + 1).join("/")}">${p}</button>`));
    setHTML($("#fm-crumbs", box), html`${links}`);
  }

  function row(e) {
    const path = joinPath(dir, e.name);
    const href = base + "/download?path=" + encodeURIComponent(path);
    const kind = TYPE_LABEL[e.type];
    const name = e.type === "dir" && !e.odd
      ? html`<button type="button" class="linkish gs-file-name" data-open="${e.name}">${icon("servers")}${e.name}</button>`
      : html`<span class="gs-file-name">${icon(e.type === "link" ? "external" : "log")}${e.name}</span>`;
    const badges = html`${kind ? html` <span class="badge plain">${kind}</span>` : ""}${e.odd ? html` <span class="badge warn">ungültiger Name</span>` : ""}`;
    let actions = "";
    if (!e.odd) {
      actions = html`${canEdit(e) ? html`<button type="button" class="btn small" data-edit="${e.name}">Bearbeiten</button>` : ""}
${e.type === "file" || e.type === "dir" ? html`<a class="btn small" href="${href}" download>${e.type === "dir" ? "ZIP" : "Herunterladen"}</a>` : ""}
${isArchive(e) ? html`<button type="button" class="btn small" data-unpack="${e.name}">Entpacken</button>` : ""}
<button type="button" class="btn small" data-move="${e.name}">Umbenennen</button>
<button type="button" class="btn small danger" data-delete="${e.name}" data-dir="${e.type === "dir" ? "1" : ""}" aria-label="${"„" + e.name + "“ löschen"}">${icon("trash")}</button>`;
    }
    return html`<tr><td>${name}${badges}</td><td class="num">${e.type === "file" ? fmtBytes(e.size) : ""}</td><td class="gs-col-date">${fmtDate(e.modified)}</td><td class="gs-file-actions"><div class="btn-row">${actions}</div></td></tr>`;
  }

  async function edit(name) {
    const path = joinPath(dir, name);
    let d;
    try {
      d = await api("GET", base + "/text?path=" + encodeURIComponent(path));
    } catch (e) {
      return toast(e.message, true);
    }
    const eol = lineEnd(d.content);
    let version = d.version;
    openModal(html`${modalHead(name)}<div class="modal-body"><p class="muted small mono">${path} · ${eol === "\r\n" ? "Zeilenenden CRLF" : "Zeilenenden LF"}</p>
<label class="sr-only" for="fm-text">Inhalt</label><textarea id="fm-text" class="gs-editor" spellcheck="false" autocomplete="off"></textarea>
<p class="form-error" id="fm-err" role="alert"></p></div>
<footer class="modal-foot"><button type="button" class="btn" data-close>Abbrechen</button><button type="button" class="btn primary" id="fm-save">Speichern</button></footer>`, (dlg) => {
      const ta = $("#fm-text", dlg);
      ta.value = d.content;
      ta.focus();
      $("#fm-save", dlg).addEventListener("click", async () => {
        const btn = $("#fm-save", dlg);
        btn.disabled = true;
        try {
          const r = await api("POST", base + "/text", { path, content: withLineEnd(ta.value, eol), version });
          version = r.version;
          closeModal();
          toast("Gespeichert");
          load();
        } catch (e) {
          $("#fm-err", dlg).textContent = e.message;
          btn.disabled = false;
        }
      });
    });
  }

  function ask(title, label, value, okLabel) {
    return new Promise((resolve) => {
      let done = false;
      const h = openModal(html`${modalHead(title)}<form id="fm-ask"><div class="modal-body"><label class="field"><span>${label}</span><input id="fm-ask-v" autocomplete="off" spellcheck="false"></label></div>
<footer class="modal-foot"><button type="button" class="btn" data-close>Abbrechen</button><button type="submit" class="btn primary">${okLabel}</button></footer></form>`, (dlg) => {
        const inp = $("#fm-ask-v", dlg);
        inp.value = value;
        inp.focus();
        inp.select();
        $("#fm-ask", dlg).addEventListener("submit", (ev) => {
          ev.preventDefault();
          done = true;
          const v = inp.value.trim();
          closeModal();
          resolve(v || null);
        });
      });
      h.onClose(() => { if (!done) resolve(null); });
    });
  }

  async function change(method, path, body, okText) {
    try {
      await api(method, base + path, body);
      if (okText) toast(okText);
    } catch (e) {
      toast(e.message, true);
    }
    load();
  }

  async function mkdir() {
    const name = await ask("Neuer Ordner", "Name", "", "Anlegen");
    if (name) change("POST", "/folder", { path: joinPath(dir, name) }, "Ordner angelegt");
  }

  async function move(name) {
    const from = joinPath(dir, name);
    const to = await ask("Umbenennen oder verschieben", "Neuer Pfad im Server", from, "Übernehmen");
    if (to && to !== from) change("POST", "/move", { from, to }, "Verschoben");
  }

  async function remove(name, isDir) {
    const text = isDir ? "Der Ordner „" + name + "“ wird mit allem Inhalt endgültig gelöscht." : "„" + name + "“ wird endgültig gelöscht.";
    if (await confirmBox(isDir ? "Ordner löschen" : "Datei löschen", text, "Löschen", true)) {
      change("POST", "/delete", { path: joinPath(dir, name) }, "Gelöscht");
    }
  }

  async function unpack(name) {
    const dest = await ask("„" + name + "“ entpacken", "Zielordner im Server", dir, "Entpacken");
    if (dest === null) return;
    try {
      const r = await api("POST", base + "/unpack", { path: joinPath(dir, name), dest: dest === "/" ? "" : dest });
      jobModal(r.job, "„" + name + "“ entpacken", () => { if (ctx.alive) load(); });
    } catch (e) {
      toast(e.message, true);
    }
  }

  // One file after the other, each with its own progress bar.
  async function upload(files) {
    const area = $("#fm-uploads", box);
    for (const f of files) {
      const item = document.createElement("div");
      item.className = "gs-upload";
      setHTML(item, html`<span class="gs-upload-name">${f.name}</span><progress max="100" value="0"></progress><span class="muted small gs-upload-state">wartet …</span>`);
      area.append(item);
    }
    const items = Array.from(area.children).slice(-files.length);
    for (let i = 0; i < files.length; i++) {
      await uploadOne(files[i], items[i], false);
    }
    if (ctx.alive) load();
  }

  function send(file, path, overwrite, bar, state) {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("PUT", base + "/upload?path=" + encodeURIComponent(path) + (overwrite ? "&overwrite=1" : ""));
      xhr.setRequestHeader("X-Requested-With", "panel");
      xhr.upload.onprogress = (ev) => {
        if (!ev.lengthComputable) return;
        bar.value = Math.floor((ev.loaded / ev.total) * 100);
        state.textContent = fmtBytes(ev.loaded) + " von " + fmtBytes(ev.total);
      };
      xhr.onload = () => {
        let msg = "";
        try { msg = JSON.parse(xhr.responseText).error || ""; } catch (e) { /* not JSON */ }
        resolve({ ok: xhr.status >= 200 && xhr.status < 300, status: xhr.status, msg });
      };
      xhr.onerror = () => resolve({ ok: false, status: 0, msg: "Verbindung abgebrochen" });
      xhr.send(file);
    });
  }

  async function uploadOne(file, item, overwrite) {
    const bar = $("progress", item), state = $(".gs-upload-state", item);
    const path = joinPath(dir, file.name);
    const r = await send(file, path, overwrite, bar, state);
    if (r.ok) {
      bar.value = 100;
      state.textContent = "fertig";
      item.classList.add("done");
      setTimeout(() => item.remove(), 4000);
      return;
    }
    if (!overwrite && /existiert bereits/.test(r.msg) &&
        await confirmBox("Datei ersetzen?", "„" + file.name + "“ gibt es hier schon. Ersetzen?", "Ersetzen", true)) {
      return uploadOne(file, item, true);
    }
    state.textContent = r.msg || "Fehler " + r.status;
    item.classList.add("bad");
  }

  box.addEventListener("click", (ev) => {
    const b = ev.target.closest("button");
    if (!b || !box.contains(b)) return;
    const d = b.dataset;
    if (d.open !== undefined) load(joinPath(dir, d.open));
    else if (d.up !== undefined) load(parentOf(dir));
    else if (d.crumb !== undefined) load(d.crumb);
    else if (d.edit !== undefined) edit(d.edit);
    else if (d.move !== undefined) move(d.move);
    else if (d.delete !== undefined) remove(d.delete, d.dir === "1");
    else if (d.unpack !== undefined) unpack(d.unpack);
  });
  $("#fm-mkdir", box).addEventListener("click", mkdir);
  $("#fm-upload", box).addEventListener("change", (ev) => {
    const files = Array.from(ev.target.files || []);
    ev.target.value = "";
    if (files.length) upload(files);
  });
  load("");
}
