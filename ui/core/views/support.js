// Support: own tickets and the vendor's known problems, a new ticket with the
// contact data that goes with it, and one ticket with its messages, reply,
// close and "Betrifft mich auch".
import { html, setHTML, $, $$, on } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { state } from "../lib/registry.js";
import { confirmBox } from "../lib/modal.js";
import { dataTable } from "../lib/table.js";
import { fmtDate, parseTime } from "../lib/format.js";
import { pageHead, firstLoad, errNote, formError, busy } from "../lib/view.js";
import { siteURL } from "./news.js";

export const route = "support";
export const nav = ["support", "Support"];
export const MAX_SUBJECT = 160;

const STATUS = { open: ["info", "offen"], answered: ["warn", "beantwortet"], closed: ["plain", "geschlossen"] };
export function statusBadge(s) {
  const [k, t] = STATUS[s] || ["plain", s || "–"];
  return html`<span class="badge ${k}">${t}</span>`;
}

function helpLink() {
  const site = siteURL(state.info.vendor);
  return site ? html`<a class="btn" href="${site + "/hilfe/" + encodeURIComponent(state.info.product || "")}" target="_blank" rel="noopener noreferrer">Hilfe-Seite</a>` : "";
}

function columns(mine) {
  return [
    { key: "subject", label: "Betreff", value: (t) => t.subject,
      render: (t) => html`<a href="#/support/${encodeURIComponent(t.id)}" class="tk-subject">${t.subject}</a>${t.unread ? html` <span class="badge warn">neue Antwort</span>` : ""}
<span class="muted small tk-meta">#${t.number}${t.category_name ? " · " + t.category_name : ""}</span>` },
    { key: "status", label: "Status", render: (t) => statusBadge(t.status) },
    mine
      ? { key: "replies", label: "Nachrichten", value: (t) => Number(t.replies) || 0 }
      : { key: "affected", label: "Betroffen", value: (t) => Number(t.affected) || 0,
        render: (t) => html`${Number(t.affected) || 0}${t.i_affected ? " (auch du)" : ""}` },
    { key: "updated", label: "Aktualisiert", value: (t) => { const d = parseTime(t.updated); return d ? d.getTime() : 0; }, render: (t) => fmtDate(t.updated) },
  ];
}

function mountList(ctx) {
  const page = ctx.shell(html`${pageHead("Support", "Tickets an den Hersteller und bekannte Probleme.", html`${helpLink()}<a class="btn primary" href="#/support/neu">+ Neues Ticket</a>`)}
<div class="tabs" role="tablist"><button type="button" role="tab" class="tab active" aria-selected="true" data-tab="mine" id="tab-mine">Meine Tickets</button><button type="button" role="tab" class="tab" aria-selected="false" data-tab="public" id="tab-public">Bekannte Probleme</button></div>
<div id="sup"><div class="card muted">Lade …</div></div>`);
  const box = $("#sup", page);
  let d = null, tab = "mine";
  function draw() {
    setHTML(box, html`<div class="card" id="sup-table"></div>`);
    const rows = Array.isArray(d && d[tab]) ? d[tab] : [];
    dataTable($("#sup-table", box), {
      id: "support-" + tab, columns: columns(tab === "mine"), rows,
      text: (t) => [t.subject, t.number, t.category_name].join(" "),
      link: (t) => "#/support/" + encodeURIComponent(t.id),
      defaults: { sort: "updated", dir: "desc", size: 25 },
      empty: tab === "mine" ? "Noch keine Tickets." : "Keine bekannten Probleme.",
    });
  }
  on(page, "click", "button[data-tab]", (ev, b) => {
    tab = b.dataset.tab;
    for (const x of $$("button[data-tab]", page)) { x.classList.toggle("active", x === b); x.setAttribute("aria-selected", String(x === b)); }
    if (d) draw();
  });
  return firstLoad(ctx, box, async () => {
    const r = await api("GET", "/api/support");
    if (!ctx.alive) return;
    d = r || {};
    draw();
  });
}

function contactBox(c, host) {
  const ok = c && c.name && c.email;
  return html`<aside class="card sup-send"><h2 class="card-title">Das wird mitgeschickt</h2>
${ok ? html`<dl class="kv-list"><dt>Kontakt</dt><dd>${c.name}</dd><dt>E-Mail</dt><dd>${c.email}</dd></dl>`
    : html`<div class="note bad">Bitte hinterlege unter <a href="#/account">Konto</a> deinen Namen und deine E-Mail-Adresse, damit wir dir antworten können.</div>`}
<dl class="kv-list"><dt>Panel</dt><dd>${state.info.name} ${state.info.version}</dd><dt>Server</dt><dd>${host || "–"}</dd></dl></aside>`;
}

function mountNew(ctx) {
  const page = ctx.shell(html`<a class="back" href="#/support">← Support</a>${pageHead("Neues Ticket", "Beschreibe dein Anliegen – wir melden uns per E-Mail und hier im Panel.")}<div id="sup-new"><div class="card muted">Lade …</div></div>`);
  const box = $("#sup-new", page);
  return firstLoad(ctx, box, async () => {
    const [list, contact, info] = await Promise.all([
      api("GET", "/api/support"),
      api("GET", "/api/account/contact").catch(() => null),
      api("GET", "/api/system/info").catch(() => null),
    ]);
    if (!ctx.alive) return;
    const cats = list && list.categories && typeof list.categories === "object" ? Object.entries(list.categories) : [];
    setHTML(box, html`<div class="grid2 sup-new"><form class="card form-card" id="tk-form" novalidate>
<label class="field"><span>Kategorie</span><select id="tk-cat">${cats.map(([k, v]) => html`<option value="${k}">${v}</option>`)}</select></label>
<label class="field"><span>Betreff</span><input id="tk-subject" maxlength="${MAX_SUBJECT}" required autocomplete="off"></label>
<label class="field"><span>Beschreibung</span><textarea id="tk-text" rows="8" required></textarea></label>
<p class="form-error" id="tk-err" role="alert"></p><button type="submit" class="btn primary" id="tk-send">Ticket senden</button></form>
${contactBox(contact, info && info.hostname)}</div>`);
    $("#tk-form", box).addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const err = $("#tk-err", box);
      const body = { category: $("#tk-cat", box).value, subject: $("#tk-subject", box).value.trim(), text: $("#tk-text", box).value.trim() };
      if (!body.subject || !body.text) { formError(err, "Bitte Betreff und Beschreibung ausfüllen."); return; }
      formError(err, "");
      try {
        const t = await busy($("#tk-send", box), () => api("POST", "/api/support", body));
        toast("Ticket gesendet");
        location.hash = t && t.id != null ? "#/support/" + encodeURIComponent(t.id) : "#/support";
      } catch (e) {
        formError(err, e);
      }
    });
  });
}

function ticketHTML(t) {
  const msgs = Array.isArray(t.messages) ? t.messages : [];
  const own = !!t.own, closed = t.status === "closed";
  return html`<div class="page-head"><div><h1 class="page-title">${t.subject} ${statusBadge(t.status)}</h1>
<p class="muted">#${t.number}${t.category_name ? " · " + t.category_name : ""} · erstellt ${fmtDate(t.created)}${t.public ? " · öffentlich" : ""}</p></div>
${own && !closed ? html`<div class="btn-row"><button type="button" class="btn" id="tk-close">Ticket schließen</button></div>` : ""}</div>
${t.public && !own ? html`<div class="card sup-affected"><span>${Number(t.affected) || 0} ${Number(t.affected) === 1 ? "Kunde ist" : "Kunden sind"} betroffen${t.i_affected ? " (auch du)" : ""}.</span>
<label class="check"><input type="checkbox" id="tk-affected"${t.i_affected ? " checked" : ""}><span>Betrifft mich auch</span></label></div>` : ""}
<ol class="msgs">${msgs.length ? msgs.map((m) => html`<li class="msg${m.mine ? " mine" : ""}"><div class="msg-head"><strong>${m.author || m.from || ""}</strong><span class="muted small">${fmtDate(m.time)}</span></div><p class="msg-text">${m.text}</p></li>`)
    : html`<li class="muted">Noch keine Nachrichten.</li>`}</ol>
${closed ? html`<p class="muted">Dieses Ticket ist geschlossen.</p>` : html`<form class="card form-card" id="tk-reply" novalidate><label class="field"><span>${own ? "Antwort" : "Kommentar"}</span><textarea id="tk-reply-text" rows="5" required></textarea></label>
<p class="form-error" id="tk-reply-err" role="alert"></p><button type="submit" class="btn primary" id="tk-reply-send">${own ? "Antworten" : "Kommentieren"}</button></form>`}`;
}

function mountTicket(ctx, id) {
  const page = ctx.shell(html`<a class="back" href="#/support">← Support</a><div id="tk"><div class="card muted">Lade …</div></div>`);
  const box = $("#tk", page);
  const path = "/api/support/" + encodeURIComponent(id);
  const draw = (t) => { if (ctx.alive) setHTML(box, ticketHTML(t || {})); };
  on(box, "submit", "#tk-reply", async (ev) => {
    ev.preventDefault();
    const err = $("#tk-reply-err", box), text = $("#tk-reply-text", box).value.trim();
    if (!text) { formError(err, "Bitte einen Text eingeben."); return; }
    formError(err, "");
    try {
      draw(await busy($("#tk-reply-send", box), () => api("POST", path + "/reply", { text })));
      toast("Nachricht gesendet");
    } catch (e) {
      formError(err, e);
    }
  });
  on(box, "click", "#tk-close", async (ev, b) => {
    if (!(await confirmBox("Ticket schließen?", "Das Ticket wird geschlossen. Für ein neues Anliegen kannst du jederzeit ein neues Ticket schreiben.", "Schließen", true))) return;
    try {
      draw(await busy(b, () => api("POST", path + "/close")));
      toast("Ticket geschlossen");
    } catch (e) {
      toast(e.message, true);
    }
  });
  on(box, "change", "#tk-affected", async (ev, c) => {
    c.disabled = true;
    try {
      draw(await api("POST", path + "/affected", { on: c.checked }));
    } catch (e) {
      toast(e.message, true);
      c.checked = !c.checked;
      c.disabled = false;
    }
  });
  return firstLoad(ctx, box, async () => draw(await api("GET", path)));
}

export function mount(ctx) {
  const a = ctx.args[0];
  if (a === "neu") return mountNew(ctx);
  if (a) return mountTicket(ctx, decodeURIComponent(a));
  return mountList(ctx);
}
