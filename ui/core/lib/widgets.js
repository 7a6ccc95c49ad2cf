// Small pieces of markup shared by views: bars and badges.
import { html } from "./dom.js";
import { barLevel } from "./format.js";

// A progress bar at p percent (0–100); without p an endless bar. A native
// <progress> carries its value itself, so no style attribute is needed.
export function bar(p, label) {
  if (p == null || !(Number(p) >= 0)) {
    return html`<progress class="bar endless" aria-label="${label || "läuft"}"></progress>`;
  }
  const v = Math.max(0, Math.min(100, Number(p)));
  const lvl = barLevel(v);
  return html`<progress class="bar${lvl ? " " + lvl : ""}" max="100" value="${Math.round(v * 10) / 10}" aria-label="${label || Math.round(v) + " %"}"></progress>`;
}

// kind: ok, info, warn, bad or plain
export function badge(kind, text, id) {
  return html`<span class="badge ${kind || "plain"}"${id ? html` id="${id}"` : ""}>${text}</span>`;
}
