// News and known problems of the vendor, and the pop-up of unread important
// items after the start and after a login.
import { html, setHTML, $, $$, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { state } from "../lib/registry.js";
import { openModal, modalHead, modalOpen } from "../lib/modal.js";
import { fmtDate, parseTime } from "../lib/format.js";
import { pageHead, firstLoad, errNote } from "../lib/view.js";

export const route = "news";
export const nav = ["news", "Neuigkeiten"];

// The vendor's address for links, only when it is a web address.
export function siteURL(site) {
  const s = String(site || "").replace(/\/+$/, "");
  return /^https?:\/\/[^\s"'<>]+$/i.test(s) ? s : "";
}

export function isProblem(it) { return it && it.kind === "problem"; }

// The item's badge: [kind, text].
export function newsBadge(it) {
  if (isProblem(it)) return it.resolved ? ["ok", "behoben"] : ["bad", "bekanntes Problem"];
  if (it.image_id || it.kind === "image") return ["info", "neues Image"];
  if (it.prio === "high") return ["warn", "wichtig"];
  return ["plain", "Neuigkeit"];
}

// Keeps the unread count and the navigation's badge in step.
export function setUnread(n) {
  state.unread = Math.max(0, Number(n) || 0);
  const link = document.querySelector('.nav-item[href="#/news"]');
  if (!link) return;
  let b = link.querySelector(".nav-badge");
  if (!state.unread) { if (b) b.remove(); return; }
  if (!b) {
    b = document.createElement("span");
    b.className = "nav-badge";
    b.setAttribute("aria-label", "ungelesen");
    link.appendChild(b);
  }
  b.textContent = String(state.unread);
}

function dates(it) {
  return html`${fmtDate(it.created)}${isProblem(it) && it.resolved && parseTime(it.resolved_at) ? html` · behoben am ${fmtDate(it.resolved_at)}` : ""}`;
}

function item(it, site) {
  const [k, t] = newsBadge(it);
  return html`<article class="card news-item${it.read ? "" : " unread"}" data-id="${it.id}"><div class="news-head"><span class="badge ${k}">${t}</span><span class="muted small">${dates(it)}</span></div>
<h3 class="news-title">${it.title}</h3><p class="news-text">${it.text}</p>
<div class="news-foot">${it.read ? html`<span class="muted small">gelesen</span>` : html`<button type="button" class="btn small" data-read="${it.id}">Als gelesen markieren</button>`}
${it.image_id && site ? html`<a href="${site + "/images/" + encodeURIComponent(it.image_id)}" target="_blank" rel="noopener noreferrer">Image ansehen</a>` : ""}</div></article>`;
}

function content(d) {
  const items = Array.isArray(d.items) ? d.items : [];
  const site = siteURL(d.site);
  const news = items.filter((i) => !isProblem(i)), probs = items.filter(isProblem);
  return html`<div class="grid2 news-cols"><section><h2 class="section-title">Neuigkeiten</h2><div class="stack">${news.length ? news.map((i) => item(i, site)) : html`<div class="card empty-state">Keine Neuigkeiten.</div>`}</div></section>
<section><h2 class="section-title">Bekannte Probleme</h2><div class="stack">${probs.length ? probs.map((i) => item(i, site)) : html`<div class="card empty-state">Keine bekannten Probleme.</div>`}</div>
${site ? html`<p class="small"><a href="${site + "/status"}" target="_blank" rel="noopener noreferrer">Statusseite des Herstellers</a></p>` : ""}</section></div>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Neuigkeiten", "Ankündigungen und bekannte Probleme des Herstellers.", html`<button type="button" class="btn" id="news-all">Alle als gelesen markieren</button>`)}<div id="news"><div class="card muted">Lade …</div></div>`);
  const box = $("#news", page);
  function draw(d) {
    setUnread(d && d.unread);
    setHTML(box, content(d || {}));
  }
  async function mark(body, btn) {
    if (btn) btn.disabled = true;
    try {
      const d = await api("POST", "/api/news/read", body);
      if (ctx.alive) draw(d);
    } catch (e) {
      toast(e.message, true);
      if (btn && btn.isConnected) btn.disabled = false;
    }
  }
  on(box, "click", "button[data-read]", (ev, b) => mark({ id: b.dataset.read }, b));
  $("#news-all", page).addEventListener("click", (ev) => mark({ all: true }, ev.currentTarget));
  return firstLoad(ctx, box, async () => {
    const d = await api("GET", "/api/news");
    if (ctx.alive) draw(d);
  });
}

// Shows the unread important items one after another; "Gelesen" marks the
// shown one read and opens the next. A failing request shows nothing.
export async function newsPopup() {
  let d;
  try {
    d = await api("GET", "/api/news");
  } catch (e) {
    return;
  }
  setUnread(d && d.unread);
  const queue = Array.isArray(d && d.popup) ? d.popup.slice() : [];
  const next = () => {
    const it = queue.shift();
    if (!it || !state.user || modalOpen()) return;
    const [k, t] = newsBadge(it);
    const h = openModal(html`${modalHead(it.title)}<div class="modal-body"><div class="news-head"><span class="badge ${k}">${t}</span><span class="muted small">${dates(it)}</span></div>
<p class="news-text">${it.text}</p><p><a href="#/news" data-close-link>Alle Neuigkeiten</a></p></div>
<footer class="modal-foot"><button type="button" class="btn primary" id="news-ok">Gelesen</button></footer>`);
    $("a[data-close-link]", h.el).addEventListener("click", () => h.close());
    $("#news-ok", h.el).addEventListener("click", async (ev) => {
      ev.currentTarget.disabled = true;
      try {
        const r = await api("POST", "/api/news/read", { id: it.id });
        setUnread(r && r.unread);
      } catch (e) {
        toast(e.message, true);
      }
      h.close();
      next();
    });
  };
  next();
}
