// The browser application's core: the API call, the start, hash routing, the
// login page and the frame. Everything is drawn from scripts; the content
// security policy allows no inline scripts, style attributes or style
// elements, so element styles are set only through CSS classes and rules.
(function () {
  "use strict";

  // ---- product registry, filled by product.js before the start -------------
  var Panel = (window.Panel = {
    navProduct: [],
    views: {},
    statCard: function () { return ""; },
    statusCards: function () { return ""; },
    dashSection: function () { return ""; },
  });

  // ---- client state ---------------------------------------------------------
  var state = {
    info: { name: "Panel", version: "", level: "", product: "", vendor: "" },
    user: "",
    unread: 0,
    timer: null,
  };
  Panel.state = state;

  // ---- helpers --------------------------------------------------------------
  function esc(s) {
    return String(s == null ? "" : s)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }
  function $(sel, root) { return (root || document).querySelector(sel); }
  function versionText() {
    return "Version " + state.info.version + " · Stand " + state.info.level;
  }

  var ICONS = {
    dashboard: '<rect x="3" y="3" width="7" height="9" rx="1"/><rect x="14" y="3" width="7" height="5" rx="1"/><rect x="14" y="12" width="7" height="9" rx="1"/><rect x="3" y="16" width="7" height="5" rx="1"/>',
    news: '<path d="M4 5h13v14H6a2 2 0 0 1-2-2z"/><path d="M17 9h3v8a2 2 0 0 1-2 2"/><path d="M8 9h5M8 13h5"/>',
    settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
    support: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7M12 17h.01"/>',
    account: '<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>',
    logout: '<path d="M15 4h4v16h-4M10 8l-4 4 4 4M6 12h11"/>',
  };
  function icon(name) {
    return '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">' + (ICONS[name] || ICONS.dashboard) + "</svg>";
  }
  Panel.icons = ICONS;

  // ---- API ------------------------------------------------------------------
  // Sends a request with the panel's header and the session cookie; returns the
  // reply data or raises the reply's error text. A 401 (except for the login
  // itself) shows the login page.
  async function api(method, path, body, isForm) {
    var opts = { method: method, credentials: "same-origin", headers: { "X-Requested-With": "panel" } };
    if (body !== undefined && body !== null) {
      if (isForm) {
        opts.body = body;
      } else {
        opts.headers["Content-Type"] = "application/json";
        opts.body = JSON.stringify(body);
      }
    }
    var res;
    try {
      res = await fetch(path, opts);
    } catch (e) {
      throw new Error("Server nicht erreichbar");
    }
    var data;
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (res.status === 401 && path !== "/api/login") {
      showLogin();
      throw new Error("nicht angemeldet");
    }
    if (res.status < 200 || res.status > 299) {
      throw new Error((data && data.error) || "Fehler " + res.status);
    }
    return data;
  }

  // ---- notices and dialog ---------------------------------------------------
  function toast(message, bad) {
    var box = $("#toasts");
    if (!box) return;
    var t = document.createElement("div");
    t.className = "toast" + (bad ? " bad" : " good");
    t.innerHTML = '<span class="toast-text">' + esc(message) + '</span><button type="button" class="toast-close" aria-label="Schließen">×</button>';
    var timer = null;
    function close() { if (t.parentNode) t.parentNode.removeChild(t); }
    function arm(ms) { clearTimeout(timer); timer = setTimeout(close, ms); }
    t.querySelector("button").addEventListener("click", close);
    t.addEventListener("mouseenter", function () { clearTimeout(timer); });
    t.addEventListener("mouseleave", function () { arm(2500); });
    box.appendChild(t);
    arm(bad ? 10000 : 4000);
  }

  function closeModal() {
    var m = $("#modal");
    if (m && m.open) m.close();
    if (m) m.innerHTML = "";
  }

  function stopTimer() {
    if (state.timer) {
      clearInterval(state.timer);
      clearTimeout(state.timer);
      state.timer = null;
    }
  }

  // ---- login page -----------------------------------------------------------
  function setTitle(suffix) {
    document.title = state.info.name + " – " + suffix;
  }

  // The login background is a CSS rule added to the core's style sheet: a
  // style attribute would be refused by the content security policy.
  function setLoginBackground(url) {
    var sheet = null;
    for (var i = 0; i < document.styleSheets.length; i++) {
      var s = document.styleSheets[i];
      if (s.href && /\/app\.css$/.test(s.href)) sheet = s;
    }
    if (!sheet) return;
    try {
      sheet.insertRule('body.login-page.has-bg { background-image: url("' + url + '"); }', sheet.cssRules.length);
      document.body.classList.add("has-bg");
    } catch (e) { /* the picture is an extra */ }
  }

  function showLogin() {
    stopTimer();
    closeModal();
    state.user = "";
    document.body.classList.add("login-page");
    setTitle("Anmelden");
    var app = $("#app");
    app.innerHTML =
      '<main class="login">' +
      '<form class="login-card" id="login-form" novalidate>' +
      '<img class="login-icon" src="favicon.svg" alt="">' +
      '<h1 class="login-name">' + esc(state.info.name) + "</h1>" +
      '<p class="login-version">' + esc(versionText()) + "</p>" +
      '<label class="field"><span>Benutzer</span><input id="login-user" name="user" autocomplete="username" value="admin"></label>' +
      '<label class="field"><span>Passwort</span><input id="login-pass" name="password" type="password" autocomplete="current-password"></label>' +
      '<p class="login-error" id="login-error" role="alert"></p>' +
      '<button type="submit" class="btn primary" id="login-submit">Anmelden</button>' +
      "</form></main>";
    var bgURL = "/api/branding/login-bg?t=" + Date.now();
    var img = new Image();
    img.onload = function () {
      if (document.body.classList.contains("login-page")) setLoginBackground(bgURL);
    };
    img.src = bgURL;
    var form = $("#login-form");
    $("#login-pass").focus();
    form.addEventListener("submit", async function (ev) {
      ev.preventDefault();
      var err = $("#login-error");
      var btn = $("#login-submit");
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
      if (!state.user) return;
      if (location.hash === "" || location.hash === "#/" || location.hash === "#") {
        location.hash = "#/dashboard"; // the hash change routes
      } else {
        route();
      }
      newsPopup();
    });
  }

  // ---- frame ----------------------------------------------------------------
  function navLabel(view) {
    var entries = navEntries();
    for (var i = 0; i < entries.length; i++) {
      if (entries[i].length > 1 && entries[i][0] === view) return entries[i][1];
    }
    return "";
  }

  function navEntries() {
    var list = [["ÜBERSICHT"], ["dashboard", "Dashboard"], ["news", "Neuigkeiten"]];
    list = list.concat(Panel.navProduct || []);
    list.push(["SYSTEM"], ["settings", "Einstellungen"], ["support", "Support"], ["account", "Konto"]);
    return list;
  }

  function settingsViews() {
    return ["stats", "sysinfo", "services", "components", "updates", "tasks", "changelog"].concat(Panel.settingsPages || []);
  }

  // Draws the frame around a view's HTML and marks the active entry; returns
  // the page body element.
  function shell(active, inner) {
    document.body.classList.remove("login-page", "has-bg");
    var mark = settingsViews().indexOf(active) >= 0 ? "settings" : active;
    var nav = "";
    navEntries().forEach(function (e) {
      if (e.length === 1) {
        nav += '<div class="nav-group">' + esc(e[0]) + "</div>";
        return;
      }
      var badge = e[0] === "news" && state.unread > 0 ? ' <span class="nav-badge">' + state.unread + "</span>" : "";
      nav += '<a class="nav-item' + (e[0] === mark ? " active" : "") + '" href="#/' + esc(e[0]) + '">' +
        icon(e[2] || e[0]) + "<span>" + esc(e[1]) + "</span>" + badge + "</a>";
    });
    var body = inner || "";
    if (mark === "settings" && active !== "settings" && !/^\s*<a\b/.test(body)) {
      body = '<a class="back" href="#/settings">← Einstellungen</a>' + body;
    }
    $("#app").innerHTML =
      '<div class="frame">' +
      '<aside class="sidebar">' +
      '<div class="brand"><img src="favicon.svg" alt=""><div><div class="brand-name">' + esc(state.info.name) +
      '</div><a class="brand-version" href="#/changelog">' + esc(versionText()) + "</a></div></div>" +
      '<nav class="nav">' + nav + "</nav>" +
      '<div class="whoami"><div class="whoami-label">angemeldet:</div><div class="whoami-user" id="whoami-user">' + esc(state.user) +
      '</div><button type="button" class="btn ghost" id="logout">' + icon("logout") + "<span>Abmelden</span></button></div>" +
      "</aside>" +
      '<main class="page" id="page">' + body + "</main>" +
      "</div>";
    $("#logout").addEventListener("click", logout);
    return $("#page");
  }

  async function logout() {
    try {
      await api("POST", "/api/logout");
    } catch (e) { /* logged out locally either way */ }
    showLogin();
  }

  // ---- views ----------------------------------------------------------------
  var coreViews = {
    dashboard: function () {
      shell("dashboard", '<h1 class="page-title">Dashboard</h1><p class="muted">Willkommen, ' + esc(state.user) + ".</p>");
    },
  };
  Panel.coreViews = coreViews;

  // ---- start and routing ----------------------------------------------------
  async function loadUser() {
    var me;
    try {
      me = await api("GET", "/api/me");
    } catch (e) {
      state.user = "";
      return;
    }
    state.user = (me && me.user) || "";
    try {
      var n = await api("GET", "/api/news");
      state.unread = (n && n.unread) || 0;
    } catch (e) {
      state.unread = 0;
    }
  }

  function route() {
    stopTimer();
    closeModal();
    if (!state.user) {
      showLogin();
      return;
    }
    var hash = location.hash.replace(/^#\/?/, "");
    var parts = hash.split("/");
    var name = parts[0] || "dashboard";
    var view = (Panel.views && Panel.views[name]) || coreViews[name];
    if (!view) {
      name = "dashboard";
      view = (Panel.views && Panel.views.dashboard) || coreViews.dashboard;
    }
    setTitle(navLabel(name) || "Dashboard");
    Promise.resolve()
      .then(function () { return view(parts.slice(1)); })
      .catch(function () { /* already shown by the view or the login page */ });
  }

  function newsPopup() {
    if (typeof Panel.newsPopup === "function") {
      try { Panel.newsPopup(); } catch (e) { /* optional */ }
    }
  }

  async function start() {
    try {
      var info = await api("GET", "/api/info");
      if (info && info.name) state.info = info;
    } catch (e) { /* defaults stay */ }
    document.documentElement.setAttribute("data-product", state.info.product || "");
    await loadUser();
    if (!state.user) {
      if (!document.body.classList.contains("login-page")) showLogin();
      return;
    }
    route();
    newsPopup();
  }

  window.addEventListener("hashchange", route);
  document.addEventListener("DOMContentLoaded", start);

  Panel.api = api;
  Panel.esc = esc;
  Panel.toast = toast;
  Panel.shell = shell;
  Panel.icon = icon;
  Panel.route = route;
  Panel.stopTimer = stopTimer;
  Panel.closeModal = closeModal;
  Panel.showLogin = showLogin;
})();
