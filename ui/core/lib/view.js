// Pieces every core view draws with: the page heading with its one-line
// description, error notes, figures and the first load of a page.
import { html, setHTML } from "./dom.js";

// Heading, description and optional buttons on the right.
export function pageHead(title, desc, extra) {
  return html`<div class="page-head"><div><h1 class="page-title">${title}</h1>${desc ? html`<p class="muted">${desc}</p>` : ""}</div>${extra ? html`<div class="btn-row">${extra}</div>` : ""}</div>`;
}

export function errNote(e) {
  return html`<div class="note bad" role="alert">${e && e.message ? e.message : String(e)}</div>`;
}

// One figure: label, value and an optional line below.
export function figure(label, value, sub, cls) {
  return html`<div class="card fig${cls ? " " + cls : ""}"><div class="fig-label">${label}</div><div class="fig-value">${value}</div>${sub ? html`<div class="fig-sub muted">${sub}</div>` : ""}</div>`;
}

// Runs the page's first load into el; a failure shows its text there. The
// promise settles either way, so a view can go on to start its timers.
// The note carries "Erneut versuchen", which runs the load again.
export async function firstLoad(ctx, el, load) {
  try {
    await load();
  } catch (e) {
    if (!ctx.alive || !el) return;
    setHTML(el, html`${errNote(e)}<button type="button" class="btn retry">Erneut versuchen</button>`);
    const retry = el.querySelector("button.retry");
    if (retry) {
      retry.addEventListener("click", () => {
        retry.disabled = true;
        firstLoad(ctx, el, load);
      });
    }
  }
}

// Writes a form's error line (empty text clears it).
export function formError(el, e) {
  if (el) el.textContent = e ? (e.message || String(e)) : "";
}

// Disables the button while fn runs; returns fn's result, rethrows its error.
export async function busy(btn, fn) {
  if (btn) btn.disabled = true;
  try {
    return await fn();
  } finally {
    if (btn && btn.isConnected) btn.disabled = false;
  }
}

// "1 Update", "3 Updates"
export function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

// A service's state as a badge.
export function serviceBadge(active) {
  if (active === "active") return html`<span class="badge ok">läuft</span>`;
  if (active === "failed") return html`<span class="badge bad">Fehler</span>`;
  if (active === "activating" || active === "reloading") return html`<span class="badge info">startet</span>`;
  return html`<span class="badge plain">gestoppt</span>`;
}

export function autostartText(enabled) {
  if (enabled === "enabled") return "an";
  if (enabled === "disabled") return "aus";
  return enabled || "–";
}
