// HTML is built only through the `html` template tag: every interpolated value
// is escaped unless it is itself the result of `html` (or `raw`), so a text
// from the server can never become markup. setHTML accepts only such results.

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(s) {
  return String(s == null ? "" : s).replace(/[&<>"']/g, (c) => ESC[c]);
}

class Safe {
  constructor(s) { this.s = s; }
  toString() { return this.s; }
}

// Marks markup as trusted. Only for constants of this application (icons).
export function raw(s) { return new Safe(String(s)); }

function part(v) {
  if (v instanceof Safe) return v.s;
  if (Array.isArray(v)) return v.map(part).join("");
  if (v == null || v === false) return "";
  return esc(v);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Safe(out);
}

export function isSafe(v) { return v instanceof Safe; }

// Replaces the element's content; a plain string is shown as text.
export function setHTML(el, content) {
  if (!el) return el;
  if (content instanceof Safe) el.innerHTML = content.s;
  else el.textContent = content == null ? "" : String(content);
  return el;
}

export function $(sel, root) { return (root || document).querySelector(sel); }
export function $$(sel, root) { return Array.from((root || document).querySelectorAll(sel)); }

// Calls fn for clicks on elements matching sel inside root.
export function on(root, type, sel, fn) {
  root.addEventListener(type, (ev) => {
    const t = ev.target instanceof Element ? ev.target.closest(sel) : null;
    if (t && root.contains(t)) fn(ev, t);
  });
}
