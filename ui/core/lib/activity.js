// The activity window at the bottom right of every page of the frame: running
// jobs, successes and errors, polled from the activity feed.
import { html, setHTML, $, $$ } from "./dom.js";
import { api } from "./api.js";
import { icon } from "./icons.js";
import { bar } from "./widgets.js";
import { fmtDate, fmtSince } from "./format.js";
import { load, save } from "./storage.js";
import { toast, onError, ERRS_KEY } from "./toast.js";
import { jobModal, modalOpen } from "./modal.js";
import * as M from "./activity_model.js";

const POLL_BUSY = 3000, POLL_IDLE = 20000, REDRAW = 30000;
const TABS = [["run", "Laufend"], ["ok", "Erfolg"], ["bad", "Fehler"]];

let root = null, st = null, entries = { run: [], ok: [], bad: [] };
let tab = "run", isOpen = false, running = false;
let pollTimer = null, redrawTimer = null, polls = 0, prevRunning = new Set(), feed = null;

function saveState() {
  st.read = M.trimMap(st.read);
  st.gone = M.trimMap(st.gone);
  save(M.STATE_KEY, st);
}

function rebuild() {
  entries = M.buildEntries(feed, load(ERRS_KEY, []), Date.now());
}

function entryHTML(e, now) {
  const fresh = M.isNew(e, st) ? " new" : "";
  const x = html`<button type="button" class="act-x" data-gone="${e.key}" aria-label="Ausblenden" title="Ausblenden">${icon("x")}</button>`;
  if (e.kind === "job") {
    const j = e.job;
    let body;
    if (j.status === "running") {
      body = html`<span class="act-title">${j.title || j.type}</span>${bar(j.progress >= 0 ? j.progress : null)}
<span class="act-meta">${j.detail ? html`${j.detail} · ` : ""}seit ${fmtSince(j.started, now)}</span><span class="act-link">Protokoll ansehen</span>`;
    } else if (j.status === "done") {
      body = html`<span class="act-title">${j.title || j.type}</span><span class="act-meta">${fmtDate(j.ended)}</span>`;
    } else {
      body = html`<span class="act-title">${j.title || j.type}</span><span class="act-err">${j.error || "fehlgeschlagen"}</span><span class="act-meta">${fmtDate(j.ended)}</span>`;
    }
    return html`<li class="act-item${fresh}"><button type="button" class="act-open" data-key="${e.key}" data-job="${j.id}" data-title="${j.title || j.type}">${body}</button>${x}</li>`;
  }
  if (e.kind === "act") {
    return html`<li class="act-item${fresh}"><button type="button" class="act-open" data-key="${e.key}"><span class="act-title">${e.act.text}</span><span class="act-meta">${e.act.user} · ${fmtDate(e.act.time)}</span></button>${x}</li>`;
  }
  return html`<li class="act-item${fresh}"><button type="button" class="act-open" data-key="${e.key}"><span class="act-err">${e.err.text}</span><span class="act-meta">${fmtDate(e.err.time)}${e.err.page ? html` · ${e.err.page}` : ""}</span></button>${x}</li>`;
}

const EMPTY = { run: "Nichts läuft gerade.", ok: "Keine neuen Erfolge.", bad: "Keine Fehler." };

function draw() {
  if (!root) return;
  const now = Date.now();
  const b = M.buttonState(entries, st, now);
  // "Laufend" with nothing running any more gives way to what is new.
  if (tab === "run" && !entries.run.length) {
    if (b.cls === "bad") tab = "bad";
    else if (b.cls === "good") tab = "ok";
  }
  const btn = $("#act-btn", root);
  btn.className = "act-btn" + (b.cls ? " " + b.cls : "");
  setHTML($("#act-count", root), b.count ? String(b.count) : "");
  $("#act-label", root).textContent = b.label;
  for (const [id] of TABS) {
    const t = $("#act-tab-" + id, root);
    const n = M.visible(entries[id], st, now).length;
    t.setAttribute("aria-selected", String(id === tab));
    t.classList.toggle("active", id === tab);
    setHTML($(".act-n", t), n ? String(n) : "");
  }
  const list = M.visible(entries[tab], st, now);
  setHTML($("#act-list", root), list.length
    ? html`${list.map((e) => entryHTML(e, now))}`
    : html`<li class="act-empty">${EMPTY[tab]}</li>`);
}

function markRead(keys) {
  const now = Date.now();
  for (const k of keys) if (!st.read[k]) st.read[k] = now;
  saveState();
}

function setOpen(v) {
  isOpen = v;
  const panel = $("#act-panel", root);
  panel.hidden = !v;
  $("#act-btn", root).setAttribute("aria-expanded", String(v));
  if (v) {
    tab = M.openingTab(entries, st, Date.now(), tab);
    schedule(0);
  }
  draw();
  if (v) $("#act-tab-" + tab, root).focus();
}

async function poll() {
  pollTimer = null;
  if (!running) return;
  try {
    const f = await api("GET", "/api/activity/feed");
    if (!running) return;
    const jobs = Array.isArray(f && f.jobs) ? f.jobs : [];
    if (polls > 0) {
      for (const j of M.finishedSince(prevRunning, jobs)) {
        tab = j.status === "done" ? "ok" : "bad";
        const title = j.title || j.type;
        if (!isOpen) {
          // The failed job stays in the error tab as itself: not recorded twice.
          if (j.status === "done") toast("Fertig: " + title);
          else toast(title + " fehlgeschlagen: " + (j.error || ""), true, true);
        }
      }
    }
    prevRunning = new Set(jobs.filter((j) => j && j.status === "running").map((j) => j.id));
    polls++;
    feed = f;
    rebuild();
    draw();
  } catch (e) { /* a failed poll is retried quietly */ }
  if (running) schedule(entries.run.length || isOpen ? POLL_BUSY : POLL_IDLE);
}

function schedule(ms) {
  if (!running) return;
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, ms);
}

function onKey(ev) {
  if (ev.key === "Escape" && isOpen && !modalOpen()) {
    setOpen(false);
    $("#act-btn", root).focus();
  }
}

// Shows the window and starts polling; idempotent while it runs.
export function startActivity() {
  if (running && root && root.isConnected) return;
  stopActivity();
  st = M.normState(load(M.STATE_KEY, null), Date.now());
  saveState();
  root = document.createElement("div");
  root.className = "act";
  root.id = "act";
  setHTML(root, html`<section class="act-panel" id="act-panel" hidden aria-label="Aktivitäten">
<div class="act-tabs" role="tablist">${TABS.map(([id, label]) => html`<button type="button" role="tab" class="act-tab" id="act-tab-${id}" data-tab="${id}">${label} <span class="act-n"></span></button>`)}</div>
<ul class="act-list" id="act-list" role="tabpanel"></ul>
<div class="act-foot"><label class="act-hide">Gelesene ausblenden nach <select id="act-hide">${M.HIDE_CHOICES.map((m) => html`<option value="${m}"${m === st.hide ? " selected" : ""}>${m} Min.</option>`)}</select></label>
<button type="button" class="btn small" id="act-readall">Alle gelesen</button></div></section>
<button type="button" class="act-btn" id="act-btn" aria-expanded="false" aria-controls="act-panel">${icon("bell")}<span id="act-label">Aktivitäten</span><span class="act-count" id="act-count"></span></button>`);
  document.body.appendChild(root);
  $("#act-btn", root).addEventListener("click", () => setOpen(!isOpen));
  for (const t of $$(".act-tab", root)) t.addEventListener("click", () => { tab = t.dataset.tab; draw(); });
  $("#act-hide", root).addEventListener("change", (ev) => { st.hide = Number(ev.target.value) || 10; saveState(); draw(); });
  $("#act-readall", root).addEventListener("click", () => { markRead(entries[tab].map((e) => e.key)); draw(); });
  $("#act-list", root).addEventListener("click", (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const gone = t && t.closest("[data-gone]");
    if (gone) {
      st.gone[gone.dataset.gone] = Date.now();
      saveState();
      draw();
      return;
    }
    const open = t && t.closest(".act-open");
    if (!open) return;
    markRead([open.dataset.key]);
    draw();
    if (open.dataset.job) jobModal(open.dataset.job, open.dataset.title || "Job");
  });
  document.addEventListener("keydown", onKey);
  running = true;
  polls = 0;
  prevRunning = new Set();
  feed = null;
  rebuild();
  draw();
  poll();
  redrawTimer = setInterval(() => { rebuild(); draw(); }, REDRAW);
}

export function stopActivity() {
  running = false;
  isOpen = false;
  clearTimeout(pollTimer);
  clearInterval(redrawTimer);
  pollTimer = redrawTimer = null;
  document.removeEventListener("keydown", onKey);
  if (root) root.remove();
  root = null;
}

// A new client-side error shows in the window at once.
onError(() => { if (running) { rebuild(); draw(); } });
