// The frame around every view: the side bar with the navigation, the user and
// "Abmelden", and the page body. Drawing it starts the activity window.
import { html, setHTML, $ } from "./dom.js";
import { icon } from "./icons.js";
import { Panel, state, versionText } from "./registry.js";
import { startActivity } from "./activity.js";

export function navEntries() {
  return [["ÜBERSICHT"], ["dashboard", "Dashboard"], ["news", "Neuigkeiten"]]
    .concat(Panel.navProduct || [])
    .concat([["SYSTEM"], ["tools", "Einstellungen", "settings"], ["support", "Support"], ["account", "Konto"]]);
}

export function navLabel(view) {
  const e = navEntries().find((x) => x.length > 1 && x[0] === view);
  return e ? e[1] : "";
}

const SETTINGS_VIEWS = ["stats", "sysinfo", "services", "components", "updates", "tasks", "changelog"];
export function isSettingsView(v) {
  return SETTINGS_VIEWS.includes(v);
}

let onLogout = () => {};
export function setLogout(fn) { onLogout = fn; }

// Draws the frame with `active` marked and inner (html``) as the page body;
// returns the page body element.
let escBound = false;

export function shell(active, inner) {
  document.body.classList.remove("login-page", "has-bg");
  const mark = isSettingsView(active) ? "tools" : active;
  const nav = navEntries().map((e) => {
    if (e.length === 1) return html`<div class="nav-group">${e[0]}</div>`;
    const badge = e[0] === "news" && state.unread > 0 ? html`<span class="nav-badge" aria-label="ungelesen">${state.unread}</span>` : "";
    const cur = e[0] === mark;
    return html`<a class="nav-item${cur ? " active" : ""}" href="#/${e[0]}"${cur ? html` aria-current="page"` : ""}>${icon(e[2] || e[0])}<span>${e[1]}</span>${badge}</a>`;
  });
  let body = inner || "";
  if (mark === "tools" && active !== "tools" && !/^\s*<a\b/.test(String(body))) {
    body = html`<a class="back" href="#/tools">← Einstellungen</a>${body}`;
  }
  setHTML($("#app"), html`<a class="skip-link" href="#page" id="skip-link">Zum Inhalt springen</a><div class="frame">
<header class="topbar"><button type="button" class="icon-btn" id="menu-btn" aria-label="Menü" aria-expanded="false" aria-controls="sidebar">${icon("menu")}</button><img src="/favicon.svg" alt=""><span class="brand-name">${state.info.name}</span></header>
<aside class="sidebar" id="sidebar">
<div class="brand"><img src="/favicon.svg" alt=""><div><div class="brand-name">${state.info.name}</div><a class="brand-version" href="#/changelog">${versionText()}</a></div></div>
<nav class="nav" aria-label="Navigation">${nav}</nav>
<div class="whoami"><div class="whoami-label">angemeldet:</div><div class="whoami-user" id="whoami-user">${state.user}</div>
<button type="button" class="btn ghost" id="logout">${icon("logout")}<span>Abmelden</span></button></div>
</aside>
<main class="page" id="page" tabindex="-1">${body}</main></div>`);
  $("#logout").addEventListener("click", () => onLogout());
  // past the navigation without changing the address (the hash is the route)
  $("#skip-link").addEventListener("click", (ev) => {
    ev.preventDefault();
    const h = $("#page h1") || $("#page");
    if (h !== $("#page")) h.setAttribute("tabindex", "-1");
    h.focus();
  });
  const menu = $("#menu-btn");
  menu.addEventListener("click", () => {
    const open = document.body.classList.toggle("nav-open");
    menu.setAttribute("aria-expanded", String(open));
  });
  document.body.classList.remove("nav-open");
  if (!escBound) {
    escBound = true;
    // Escape closes the phone's menu and gives the focus back to its button
    document.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape" || !document.body.classList.contains("nav-open")) return;
      document.body.classList.remove("nav-open");
      const b = document.getElementById("menu-btn");
      if (b) {
        b.setAttribute("aria-expanded", "false");
        b.focus();
      }
    });
  }
  startActivity();
  return $("#page");
}
