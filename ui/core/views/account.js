// The account: contact data (sent with support tickets) and the password.
import { html, setHTML, $ } from "../lib/dom.js";
import { api } from "../lib/api.js";
import { toast } from "../lib/toast.js";
import { state } from "../lib/registry.js";
import { pageHead, firstLoad, formError, busy } from "../lib/view.js";

export const route = "account";
export const nav = ["account", "Konto"];

export const CONTACT_FIELDS = [
  ["name", "Name", "name"], ["company", "Firma (optional)", "organization"], ["email", "E-Mail", "email"], ["phone", "Telefon", "tel"],
  ["street", "Straße und Hausnummer", "street-address"], ["zip", "PLZ", "postal-code"], ["city", "Ort", "address-level2"], ["country", "Land", "country-name"],
];
export const MIN_PASSWORD = 10;
export const MISMATCH = "Die Passwörter stimmen nicht überein";

// Refusals the browser can give without asking the server; "" when none.
export function passwordProblem(nw, again) {
  if (nw !== again) return MISMATCH;
  return "";
}

function contactForm(c) {
  const val = (k) => (k === "country" && !c.country ? "Deutschland" : c[k] || "");
  const field = ([k, label, ac]) => html`<label class="field"><span>${label}</span><input id="ct-${k}" name="${k}" value="${val(k)}" autocomplete="${ac}"${k === "email" ? html` type="email"` : k === "phone" ? html` type="tel"` : ""}></label>`;
  const f = Object.fromEntries(CONTACT_FIELDS.map((x) => [x[0], x]));
  return html`<form class="card form-card" id="ct-form" novalidate><h2 class="card-title">Kontaktdaten</h2>
<p class="muted small">Werden mit jedem Support-Ticket mitgeschickt, damit wir dich erreichen.</p>
<div class="row2">${field(f.name)}${field(f.company)}</div><div class="row2">${field(f.email)}${field(f.phone)}</div>
${field(f.street)}<div class="row3">${field(f.zip)}${field(f.city)}${field(f.country)}</div>
<p class="form-error" id="ct-err" role="alert"></p><button type="submit" class="btn primary" id="ct-save">Kontaktdaten speichern</button></form>`;
}

export function mount(ctx) {
  const page = ctx.shell(html`${pageHead("Konto", html`Angemeldet als <strong>${state.user}</strong>.`)}
<div class="grid2 account"><div id="ct-box"><div class="card muted">Lade …</div></div>
<form class="card form-card" id="pw-form" novalidate><h2 class="card-title">Passwort ändern</h2>
<p class="muted small">Andere Browser, die mit diesem Konto angemeldet sind, werden danach abgemeldet.</p>
<label class="field"><span>Aktuelles Passwort</span><input type="password" id="pw-old" autocomplete="current-password" required></label>
<label class="field"><span>Neues Passwort (mindestens ${MIN_PASSWORD} Zeichen)</span><input type="password" id="pw-new" autocomplete="new-password" minlength="${MIN_PASSWORD}" required></label>
<label class="field"><span>Neues Passwort wiederholen</span><input type="password" id="pw-again" autocomplete="new-password" required></label>
<p class="form-error" id="pw-err" role="alert"></p><button type="submit" class="btn primary" id="pw-save">Passwort ändern</button></form></div>`);
  const box = $("#ct-box", page);

  $("#pw-form", page).addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const err = $("#pw-err", page);
    const old = $("#pw-old", page).value, nw = $("#pw-new", page).value, again = $("#pw-again", page).value;
    formError(err, passwordProblem(nw, again));
    if (err.textContent) return;
    try {
      await busy($("#pw-save", page), () => api("POST", "/api/account/password", { old, new: nw }));
    } catch (e) {
      formError(err, e);
      return;
    }
    for (const id of ["#pw-old", "#pw-new", "#pw-again"]) $(id, page).value = "";
    toast("Passwort geändert");
  });

  return firstLoad(ctx, box, async () => {
    const c = await api("GET", "/api/account/contact");
    if (!ctx.alive) return;
    setHTML(box, contactForm(c || {}));
    $("#ct-form", box).addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const err = $("#ct-err", box);
      formError(err, "");
      const body = Object.fromEntries(CONTACT_FIELDS.map(([k]) => [k, $("#ct-" + k, box).value]));
      try {
        const saved = await busy($("#ct-save", box), () => api("POST", "/api/account/contact", body));
        if (!ctx.alive) return;
        for (const [k] of CONTACT_FIELDS) if (saved && typeof saved[k] === "string") $("#ct-" + k, box).value = saved[k];
        toast("Kontaktdaten gespeichert");
      } catch (e) {
        formError(err, e);
      }
    });
  });
}
