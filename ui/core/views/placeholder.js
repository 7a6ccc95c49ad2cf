// Pages of the navigation whose content is not part of this build yet: each
// shows its heading and a short note, inside the frame.
import { html } from "../lib/dom.js";

function placeholder(route, title) {
  return {
    route,
    mount(ctx) {
      ctx.shell(html`<h1 class="page-title">${title}</h1><div class="card empty-state">Diese Seite folgt in einer der nächsten Versionen.</div>`);
    },
  };
}

export const news = placeholder("news", "Neuigkeiten");
export const settings = placeholder("settings", "Einstellungen");
export const support = placeholder("support", "Support");
export const account = placeholder("account", "Konto");
export const changelog = placeholder("changelog", "Änderungen");
