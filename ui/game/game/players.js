// The players tab of a server page: who is online (with kick), the whitelist,
// the operators with their level, bans of names and addresses, and the
// players the server has seen. A running server is changed through its
// console, a stopped one in its files; the panel says which.
import { html, setHTML, $, api, toast, confirmBox, icon } from "/lib/panel.js";

const NAME_RE = /^[A-Za-z0-9_]{3,16}$/;
export const NAME_HELP = "Spielername: 3–16 Zeichen aus A–Z, a–z, 0–9 und _.";
export const LEVELS = [
  ["1", "1 – Spawn-Schutz umgehen"],
  ["2", "2 – Cheat-Befehle, Befehlsblöcke"],
  ["3", "3 – Spieler verwalten (kick, ban, op)"],
  ["4", "4 – alles, auch stop"],
];

// The form's check of a name, a reason and an address; "" when fine.
export function checkName(n) {
  return NAME_RE.test(n) ? "" : NAME_HELP;
}
export function checkReason(r) {
  if (new TextEncoder().encode(r).length > 200) return "Begründung: höchstens 200 Bytes.";
  return /[\u0000-\u001f\u007f-\u009f]/.test(r) ? "Begründung: keine Steuerzeichen." : "";
}
export function checkIP(ip) {
  const v4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  return v4.test(ip) || (/^[0-9A-Fa-f:.]{2,45}$/.test(ip) && ip.includes(":")) ? "" : "Eine IPv4- oder IPv6-Adresse.";
}

function table(head, rows, empty) {
  if (!rows.length) return html`<p class="muted">${empty}</p>`;
  return html`<div class="dt-wrap"><table class="table pl-table"><thead><tr>${head.map((h) => html`<th scope="col" class="${h === "UUID" ? "pl-uuid" : h === "Seit" ? "pl-since" : ""}">${h}</th>`)}</tr></thead>
<tbody>${rows}</tbody></table></div>`;
}

function when(t) {
  return String(t || "").replace(/ [+-]\d{4}$/, "");
}

// box: the tab's element; server: the record (id, name); ctx: the page's context.
export function mountPlayers(box, server, ctx) {
  const base = "/api/game/servers/" + encodeURIComponent(server.id);
  setHTML(box, html`<div class="gs-players">
<div id="pl-mode"></div><div id="pl-problems"></div>
<div class="pl-grid">
<section class="card"><h2 class="card-title" id="pl-online-head">Online</h2><div id="pl-online"><p class="muted">Lade …</p></div></section>
<section class="card"><h2 class="card-title">Whitelist</h2><div id="pl-white"></div>
<form class="pl-form" id="pl-white-form" novalidate><label class="sr-only" for="pl-white-name">Spielername</label>
<input id="pl-white-name" placeholder="Spielername" autocomplete="off" spellcheck="false" maxlength="16">
<button type="submit" class="btn primary">${icon("plus")}Hinzufügen</button></form></section>
<section class="card"><h2 class="card-title">Operatoren</h2><div id="pl-ops"></div>
<form class="pl-form" id="pl-op-form" novalidate><label class="sr-only" for="pl-op-name">Spielername</label>
<input id="pl-op-name" placeholder="Spielername" autocomplete="off" spellcheck="false" maxlength="16">
<label class="sr-only" for="pl-op-level">Stufe</label><select id="pl-op-level"><option value="0">Stufe des Servers</option>${LEVELS.map(([v, t]) => html`<option value="${v}">${t}</option>`)}</select>
<button type="submit" class="btn primary">${icon("plus")}Ernennen</button></form></section>
<section class="card"><h2 class="card-title">Gesperrte Spieler</h2><div id="pl-bans"></div>
<form class="pl-form" id="pl-ban-form" novalidate><label class="sr-only" for="pl-ban-name">Spielername</label>
<input id="pl-ban-name" placeholder="Spielername" autocomplete="off" spellcheck="false" maxlength="16">
<label class="sr-only" for="pl-ban-reason">Begründung</label><input id="pl-ban-reason" placeholder="Begründung (optional)" maxlength="200">
<button type="submit" class="btn danger">Sperren</button></form></section>
<section class="card"><h2 class="card-title">Gesperrte Adressen</h2><div id="pl-ipbans"></div>
<form class="pl-form" id="pl-ipban-form" novalidate><label class="sr-only" for="pl-ipban-ip">IP-Adresse</label>
<input id="pl-ipban-ip" placeholder="IP-Adresse" autocomplete="off" spellcheck="false" maxlength="45" inputmode="decimal">
<label class="sr-only" for="pl-ipban-reason">Begründung</label><input id="pl-ipban-reason" placeholder="Begründung (optional)" maxlength="200">
<button type="submit" class="btn danger">Sperren</button></form></section>
<section class="card"><h2 class="card-title">Bekannte Spieler</h2><p class="muted small">Alle, die schon einmal auf dem Server waren (neueste zuerst).</p><div id="pl-known"></div></section>
</div><p class="st-form-err" id="pl-err" role="alert"></p></div>`);
  let data = null;

  function draw(d) {
    data = d;
    const running = !!d.running;
    setHTML($("#pl-mode", box), running
      ? html`<p class="note info">Der Server läuft: Änderungen gehen als Befehl an seine Konsole.</p>`
      : html`<p class="note">Der Server ist gestoppt: Änderungen werden direkt in seine Dateien geschrieben${d.online_mode ? " (Online-Modus: die Spieler-ID kommt vom Profildienst)" : ""}.</p>`);
    const problems = Array.isArray(d.problems) ? d.problems : [];
    setHTML($("#pl-problems", box), problems.map((p) => html`<div class="note bad">${p}</div>`));
    const online = d.online && Array.isArray(d.online.names) ? d.online.names : [];
    $("#pl-online-head", box).textContent = d.online ? "Online · " + (Number(d.online.online) || 0) + " / " + (Number(d.online.max) || 0) : "Online";
    setHTML($("#pl-online", box), !running ? html`<p class="muted">Server ist gestoppt</p>`
      : !online.length ? html`<p class="muted">Niemand online</p>`
        : html`<ul class="pl-online">${online.map((n) => html`<li><span class="chip">${n}</span>
<button type="button" class="btn small" data-op="kick" data-name="${n}">Werfen</button></li>`)}</ul>`);
    const list = (k) => (Array.isArray(d[k]) ? d[k] : []);
    const drop = (op, name, label) => html`<button type="button" class="btn small" data-op="${op}" data-name="${name}">${label}</button>`;
    setHTML($("#pl-white", box), table(["Name", "UUID", ""], list("whitelist").map((p) => html`<tr><td>${p.name}</td>
<td class="mono small pl-uuid">${p.uuid}</td><td>${drop("whitelist-remove", p.name, "Entfernen")}</td></tr>`), "Niemand auf der Whitelist."));
    setHTML($("#pl-ops", box), table(["Name", "Stufe", ""], list("ops").map((p) => html`<tr><td>${p.name}</td>
<td>${p.level}</td><td>${drop("deop", p.name, "Rechte entziehen")}</td></tr>`), "Keine Operatoren."));
    setHTML($("#pl-bans", box), table(["Name", "Begründung", "Seit", ""], list("bans").map((p) => html`<tr><td>${p.name}</td>
<td>${p.reason}</td><td class="small pl-since">${when(p.created)}</td><td>${drop("pardon", p.name, "Aufheben")}</td></tr>`), "Niemand gesperrt."));
    setHTML($("#pl-ipbans", box), table(["Adresse", "Begründung", "Seit", ""], list("ip_bans").map((p) => html`<tr><td class="mono">${p.ip}</td>
<td>${p.reason}</td><td class="small pl-since">${when(p.created)}</td><td><button type="button" class="btn small" data-op="pardon-ip" data-ip="${p.ip}">Aufheben</button></td></tr>`), "Keine Adresse gesperrt."));
    setHTML($("#pl-known", box), table(["Name", "Zuletzt gültig bis", ""], list("known").map((p) => html`<tr><td>${p.name}</td>
<td class="small">${when(p.seen)}</td><td class="pl-quick">${drop("whitelist-add", p.name, "Whitelist")}${drop("op", p.name, "Operator")}</td></tr>`), "Noch niemand war auf dem Server."));
  }

  async function load() {
    const d = await api("GET", base + "/players");
    if (!ctx.alive) return;
    draw(d);
  }

  async function change(body, done) {
    const err = $("#pl-err", box);
    err.textContent = "";
    try {
      const res = await api("POST", base + "/players", body);
      toast(res && res.via === "console" ? "An die Konsole gesendet" : "Gespeichert");
      if (done) done();
    } catch (e) {
      toast(e.message, true);
      err.textContent = e.message;
      return;
    }
    // a running server writes its lists a moment after the command
    ctx.after(data && data.running ? 700 : 0, () => load().catch(() => {}));
  }

  box.addEventListener("click", async (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest("button[data-op]") : null;
    if (!b) return;
    const op = b.dataset.op;
    if (op === "kick" || op === "pardon" || op === "deop") {
      const texts = {
        kick: ["Spieler werfen", "wird vom Server geworfen und kann sofort wieder beitreten.", "Werfen"],
        pardon: ["Sperre aufheben", "darf wieder beitreten.", "Aufheben"],
        deop: ["Operator-Rechte entziehen", "verliert die Operator-Rechte.", "Entziehen"],
      }[op];
      const ok = await confirmBox(texts[0], html`<strong>${b.dataset.name}</strong> ${texts[1]}`, texts[2], op !== "pardon");
      if (!ok) return;
    }
    change({ op, name: b.dataset.name || "", ip: b.dataset.ip || "" });
  });

  function form(id, fn) {
    $(id, box).addEventListener("submit", (ev) => {
      ev.preventDefault();
      fn();
    });
  }
  const value = (id) => $(id, box).value.trim();
  const refuse = (text) => {
    $("#pl-err", box).textContent = text;
    toast(text, true);
  };
  form("#pl-white-form", () => {
    const name = value("#pl-white-name");
    if (checkName(name)) return refuse(checkName(name));
    change({ op: "whitelist-add", name }, () => { $("#pl-white-name", box).value = ""; });
  });
  form("#pl-op-form", () => {
    const name = value("#pl-op-name");
    if (checkName(name)) return refuse(checkName(name));
    change({ op: "op", name, level: Number($("#pl-op-level", box).value) }, () => { $("#pl-op-name", box).value = ""; });
  });
  form("#pl-ban-form", () => {
    const name = value("#pl-ban-name");
    const reason = value("#pl-ban-reason");
    if (checkName(name)) return refuse(checkName(name));
    if (checkReason(reason)) return refuse(checkReason(reason));
    change({ op: "ban", name, reason }, () => { $("#pl-ban-name", box).value = ""; $("#pl-ban-reason", box).value = ""; });
  });
  form("#pl-ipban-form", () => {
    const ip = value("#pl-ipban-ip");
    const reason = value("#pl-ipban-reason");
    if (checkIP(ip)) return refuse(checkIP(ip));
    if (checkReason(reason)) return refuse(checkReason(reason));
    change({ op: "ban-ip", ip, reason }, () => { $("#pl-ipban-ip", box).value = ""; $("#pl-ipban-reason", box).value = ""; });
  });

  return load().catch((e) => { if (ctx.alive) setHTML($("#pl-online", box), html`<div class="note bad">${e.message}</div>`); });
}
