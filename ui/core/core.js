// The browser application's entry: reads the panel's identity, loads the user
// and routes. product.js (loaded after this module) has filled the registry by
// the time the document is ready.
import { api, onUnauthorized } from "./lib/api.js";
import { state } from "./lib/registry.js";
import { route, stopPage, setLoginPage, registerCore } from "./lib/router.js";
import { setLogout } from "./lib/shell.js";
import { showLogin, loadUser } from "./lib/login.js";
import { views } from "./views/index.js";

for (const v of views) registerCore(v);

// The news pop-up's module comes with the first page that needs it.
function newsPopup() {
  import("./views/news.js").then((m) => m.newsPopup()).catch(() => { /* the pop-up is an extra */ });
}

function login() {
  showLogin(stopPage, () => {
    if (location.hash === "" || location.hash === "#" || location.hash === "#/") location.hash = "#/dashboard"; // routes
    else route();
    newsPopup();
  });
}

setLoginPage(login);
onUnauthorized(() => { if (!document.body.classList.contains("login-page")) login(); });
setLogout(async () => {
  try { await api("POST", "/api/logout"); } catch (e) { /* logged out here either way */ }
  login();
});

async function start() {
  try {
    const info = await api("GET", "/api/info");
    if (info && info.name) state.info = info;
  } catch (e) { /* defaults stay */ }
  document.documentElement.setAttribute("data-product", state.info.product || "");
  await loadUser();
  if (!state.user) {
    if (!document.body.classList.contains("login-page")) login();
    return;
  }
  route();
  newsPopup();
}

window.addEventListener("hashchange", route);
// Module scripts run before DOMContentLoaded, product.js after this one.
if (document.readyState === "complete") start();
else document.addEventListener("DOMContentLoaded", start);
