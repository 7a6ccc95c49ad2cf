// Notices at the edge of the page. Error notices are also kept in the error
// list of the activity window ("act-errs", newest first, at most 40).
import { html, setHTML, $ } from "./dom.js";
import { icon } from "./icons.js";
import { load, save } from "./storage.js";

export const ERRS_KEY = "act-errs";
export const MAX_ERRS = 40;

let listeners = [];
export function onError(fn) { listeners.push(fn); }

// Adds an entry to a list of client-side errors; pure, for the store below.
export function pushError(list, text, page, now) {
  const out = [{ time: new Date(now == null ? Date.now() : now).toISOString(), text: String(text), page: String(page || "") }];
  return out.concat(Array.isArray(list) ? list : []).slice(0, MAX_ERRS);
}

export function recordError(text) {
  save(ERRS_KEY, pushError(load(ERRS_KEY, []), text, location.hash));
  listeners.forEach((fn) => fn());
}

// noRecord: the error is shown elsewhere already and is not added to the list.
export function toast(message, bad, noRecord) {
  const box = $("#toasts");
  if (!box) return;
  const t = document.createElement("div");
  t.className = "toast " + (bad ? "bad" : "good");
  t.setAttribute("role", bad ? "alert" : "status");
  setHTML(t, html`${icon(bad ? "alert" : "check", "toast-icon")}<span class="toast-text">${message}</span><button type="button" class="toast-close" aria-label="Schließen" title="Schließen">${icon("x")}</button>`);
  let timer = null;
  const close = () => { clearTimeout(timer); t.remove(); };
  const arm = (ms) => { clearTimeout(timer); timer = setTimeout(close, ms); };
  t.querySelector(".toast-close").addEventListener("click", close);
  t.addEventListener("mouseenter", () => clearTimeout(timer));
  t.addEventListener("mouseleave", () => arm(2500));
  box.appendChild(t);
  arm(bad ? 10000 : 4000);
  if (bad && !noRecord) recordError(message);
}
