// Hash routing. Each page gets a context that owns its timers; leaving the
// page stops them, so no refresh of an old page ever runs on a new one.
import { Panel, state } from "./registry.js";
import { shell, navLabel } from "./shell.js";
import { closeModal } from "./modal.js";
import { toast } from "./toast.js";
import { html } from "./dom.js";

let current = null;
const coreViews = {};

// A view module: {route, nav, navActive, mount(ctx)}, a plain mount function,
// or {route, load} where load() resolves to the module when first needed.
export function registerCore(mod) { coreViews[mod.route] = mod; }

function asModule(v, name) {
  return typeof v === "function" ? { route: name, mount: v } : v;
}

export function lookup(name) {
  const v = (Panel.views && Panel.views[name]) || coreViews[name];
  return v ? asModule(v, name) : null;
}

function makeContext(name, args, mod) {
  const timers = new Set();
  const ctx = {
    setModule(m) { mod = m; },
    name,
    args,
    alive: true,
    // draws the frame around inner and returns the page body element
    shell(inner) {
      if (!ctx.alive) return document.createElement("main");
      return shell(mod.navActive || name, inner);
    },
    // fn every ms while the page is shown; one run at a time
    every(ms, fn) {
      let t = null;
      const run = async () => {
        if (!ctx.alive) return;
        try { await fn(); } catch (e) { /* periodic refreshes fail silently */ }
        if (ctx.alive && timers.has(handle)) t = setTimeout(run, ms);
      };
      const handle = { stop: () => { clearTimeout(t); timers.delete(handle); } };
      timers.add(handle);
      t = setTimeout(run, ms);
      return handle.stop;
    },
    after(ms, fn) {
      const handle = { stop: () => { clearTimeout(t); timers.delete(handle); } };
      const t = setTimeout(() => { timers.delete(handle); if (ctx.alive) fn(); }, ms);
      timers.add(handle);
      return handle.stop;
    },
    // fn runs once when the page is left (listeners the view added)
    onStop(fn) {
      const handle = { stop: () => { timers.delete(handle); try { fn(); } catch (e) { /* leaving never fails */ } } };
      timers.add(handle);
    },
    stop() {
      ctx.alive = false;
      for (const h of Array.from(timers)) h.stop();
    },
  };
  return ctx;
}

export function stopPage() {
  if (current) current.stop();
  current = null;
}

export function parseHash(hash) {
  const parts = String(hash || "").replace(/^#\/?/, "").split("/");
  return { name: parts[0] || "dashboard", args: parts.slice(1) };
}

let showLogin = () => {};
export function setLoginPage(fn) { showLogin = fn; }

export function route() {
  stopPage();
  closeModal();
  if (!state.user) {
    showLogin();
    return;
  }
  let { name, args } = parseHash(location.hash);
  let mod = lookup(name);
  if (!mod) {
    name = "dashboard";
    mod = lookup("dashboard");
  }
  document.title = state.info.name + " – " + (navLabel(mod.navActive || name) || "Dashboard");
  const ctx = makeContext(name, args, mod);
  current = ctx;
  const loading = mod.load
    ? mod.load().catch((e) => {
      // a page that cannot be loaded (panel restarting, network gone) says so
      if (ctx.alive) {
        const main = ctx.shell(html`<div class="note bad" role="alert">Die Seite konnte nicht geladen werden – die Verbindung zum Panel ist unterbrochen oder das Panel wurde gerade aktualisiert.</div>
<button type="button" class="btn" id="page-retry">Erneut versuchen</button>`);
        const retry = main.querySelector && main.querySelector("#page-retry");
        if (retry) retry.addEventListener("click", () => route());
        toast("Seite konnte nicht geladen werden – Verbindung zum Panel verloren", true);
      }
      return null;
    })
    : Promise.resolve(mod);
  loading
    .then((m) => {
      if (!m || !ctx.alive) return undefined; // left while the page was loading
      if (m !== mod) ctx.setModule(m);
      return m.mount(ctx);
    })
    .catch(() => { /* shown by the view or the login page already */ });
}
