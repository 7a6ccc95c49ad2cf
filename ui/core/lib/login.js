// The login page, and the start of a session after it.
import { html, setHTML, $ } from "./dom.js";
import { api } from "./api.js";
import { state, versionText } from "./registry.js";
import { stopActivity } from "./activity.js";
import { closeModal } from "./modal.js";
import { setServerZone } from "./format.js";

// The vendor's login background becomes a rule of the core's style sheet: a
// style attribute would be refused by the content security policy.
function setBackground(url) {
  const sheet = Array.from(document.styleSheets).find((s) => s.href && /\/app\.css$/.test(s.href));
  if (!sheet) return;
  try {
    sheet.insertRule('body.login-page.has-bg { background-image: url("' + url + '"); }', sheet.cssRules.length);
    document.body.classList.add("has-bg");
  } catch (e) { /* the picture is an extra */ }
}

export async function loadUser() {
  try {
    const me = await api("GET", "/api/me");
    state.user = (me && typeof me.user === "string" && me.user) || "";
    setServerZone(me && me.timezone);
  } catch (e) {
    state.user = "";
    return;
  }
  try {
    const n = await api("GET", "/api/news");
    state.unread = (n && Number(n.unread)) || 0;
  } catch (e) {
    state.unread = 0;
  }
}

// onLoggedIn runs after a successful login with the user loaded.
export function showLogin(stopPage, onLoggedIn) {
  stopPage();
  closeModal();
  stopActivity();
  state.user = "";
  document.body.classList.remove("nav-open");
  document.body.classList.add("login-page");
  document.title = state.info.name + " – Anmelden";
  setHTML($("#app"), html`<main class="login">
<form class="login-card" id="login-form" novalidate>
<img class="login-icon" src="/favicon.svg" alt="">
<h1 class="login-name">${state.info.name}</h1>
<p class="login-version">${versionText()}</p>
<label class="field"><span>Benutzer</span><input id="login-user" name="user" autocomplete="username" value="admin"></label>
<label class="field"><span>Passwort</span><input id="login-pass" name="password" type="password" autocomplete="current-password"></label>
<p class="login-error" id="login-error" role="alert"></p>
<button type="submit" class="btn primary" id="login-submit">Anmelden</button>
</form></main>`);
  // the random query value keeps the picture out of every cache
  const bg = "/api/branding/login-bg?t=" + Date.now();
  const img = new Image();
  img.onload = () => { if (document.body.classList.contains("login-page")) setBackground(bg); };
  img.onerror = () => {};
  img.src = bg;
  $("#login-pass").focus();
  $("#login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const err = $("#login-error"), btn = $("#login-submit");
    err.textContent = "";
    btn.disabled = true;
    try {
      await api("POST", "/api/login", { user: $("#login-user").value, password: $("#login-pass").value });
    } catch (e) {
      err.textContent = e.message;
      btn.disabled = false;
      return;
    }
    await loadUser();
    if (!state.user) {
      btn.disabled = false;
      return;
    }
    onLoggedIn();
  });
}
