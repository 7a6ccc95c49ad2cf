// The one dialog of the page. openModal fills and opens it; a new dialog ends
// the live refresh of the previous one, and closing (button, Escape, a page
// change) ends it too. Focus moves into the dialog and returns to where it was.
import { html, setHTML, $, isSafe } from "./dom.js";
import { api } from "./api.js";
import { icon } from "./icons.js";
import { badge, bar } from "./widgets.js";

let cur = null;

function dialog() { return $("#modal"); }

function finish(h) {
  if (!h || !h.alive) return;
  h.alive = false;
  for (const fn of h.stops.splice(0)) {
    try { fn(); } catch (e) { /* a stopper never blocks closing */ }
  }
}

export function closeModal() {
  const dlg = dialog();
  const h = cur;
  cur = null;
  finish(h);
  if (dlg) {
    if (dlg.open) dlg.close();
    dlg.innerHTML = "";
  }
  if (h && h.returnTo && h.returnTo.isConnected && typeof h.returnTo.focus === "function") h.returnTo.focus();
}

export function modalOpen() { return !!(cur && cur.alive); }

let wired = false;
function wire(dlg) {
  if (wired) return;
  wired = true;
  dlg.addEventListener("click", (ev) => {
    const t = ev.target instanceof Element ? ev.target.closest("[data-close]") : null;
    if (t) {
      ev.preventDefault();
      closeModal();
    }
  });
  // Escape: close through the same path, so live refreshes end and focus returns.
  dlg.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    closeModal();
  });
  // "close" arrives as a task of its own: a dialog opened right after the
  // previous one closed has made the element open again and must stay.
  dlg.addEventListener("close", () => { if (cur && !dlg.open) closeModal(); });
}

// content: html`` markup; onReady(dialogElement, handle). Returns the handle:
// {el, alive, close(), onClose(fn), loop(ms, fn)}.
export function openModal(content, onReady) {
  const dlg = dialog();
  const returnTo = cur ? cur.returnTo : document.activeElement;
  finish(cur);
  const h = {
    el: dlg,
    alive: true,
    stops: [],
    returnTo,
    close: () => { if (cur === h) closeModal(); },
    onClose: (fn) => { if (h.alive) h.stops.push(fn); else fn(); },
    // Runs fn at once and then ms after each run ends, while the dialog lives;
    // returns a function that ends the loop.
    loop: (ms, fn) => {
      let timer = null, stopped = false;
      const stop = () => { stopped = true; clearTimeout(timer); };
      const run = async () => {
        if (stopped || !h.alive) return;
        try { await fn(); } catch (e) { /* the caller shows its own errors */ }
        if (!stopped && h.alive) timer = setTimeout(run, ms);
      };
      h.onClose(stop);
      run();
      return stop;
    },
  };
  cur = h;
  wire(dlg);
  setHTML(dlg, isSafe(content) ? content : html`${content}`);
  if (!dlg.open) dlg.showModal();
  const title = dlg.querySelector("h2");
  if (title) {
    if (!title.id) title.id = "modal-title";
    dlg.setAttribute("aria-labelledby", title.id);
  }
  const first = dlg.querySelector("[autofocus]") ||
    dlg.querySelector("input:not([type=hidden]):not([disabled]), select, textarea, .modal-body button, .modal-foot button:not([data-close])") ||
    dlg.querySelector("button");
  if (first) first.focus();
  if (onReady) onReady(dlg, h);
  return h;
}

export function modalHead(title, extra) {
  return html`<header class="modal-head"><h2>${title}</h2>${extra || ""}<button type="button" class="icon-btn" data-close aria-label="Schließen" title="Schließen">${icon("x")}</button></header>`;
}

// Resolves true only when the confirm button was pressed.
export function confirmBox(title, text, okLabel, danger) {
  return new Promise((resolve) => {
    let answered = false;
    const h = openModal(html`${modalHead(title)}<div class="modal-body"><p class="confirm-text">${text}</p></div>
<footer class="modal-foot"><button type="button" class="btn" data-close${danger ? " autofocus" : ""}>Abbrechen</button><button type="button" class="btn ${danger ? "danger" : "primary"}" id="confirm-ok"${danger ? "" : " autofocus"}>${okLabel || "OK"}</button></footer>`);
    h.onClose(() => { if (!answered) resolve(false); });
    $("#confirm-ok", h.el).addEventListener("click", () => {
      answered = true;
      resolve(true);
      h.close();
    });
  });
}

const JOB_BADGE = { done: ["ok", "erfolgreich"], failed: ["bad", "fehlgeschlagen"] };

// Follows an agent job: its log, progress and end. onDone(job) runs once when
// the job is no longer running. Closing the dialog ends the refresh.
export function jobModal(id, title, onDone) {
  const h = openModal(html`${modalHead(title, badge("info", "läuft …", "job-badge"))}
<div class="modal-body"><div class="job-progress" id="job-progress"></div><pre class="joblog" id="job-log" tabindex="0" aria-label="Protokoll" aria-live="off">…</pre></div>
<footer class="modal-foot"><button type="button" class="btn" data-close>Schließen</button></footer>`);
  const log = $("#job-log", h.el), badgeEl = $("#job-badge", h.el), prog = $("#job-progress", h.el);
  let done = false;
  const stop = h.loop(1500, async () => {
    let job;
    try {
      job = await api("GET", "/api/jobs/" + encodeURIComponent(id));
    } catch (e) {
      if (!h.alive) return;
      log.textContent += (log.textContent === "…" ? "" : "\n") + e.message;
      stop();
      return;
    }
    if (!h.alive || done) return;
    const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= 20;
    log.textContent = job.log || "…";
    if (atEnd) log.scrollTop = log.scrollHeight;
    if (job.status === "running") {
      setHTML(prog, job.progress >= 0 ? bar(job.progress) : bar(null));
      return;
    }
    done = true;
    stop();
    setHTML(prog, "");
    const [kind, text] = JOB_BADGE[job.status] || JOB_BADGE.failed;
    badgeEl.className = "badge " + kind;
    badgeEl.textContent = text;
    if (onDone) onDone(job);
  });
  return h;
}

