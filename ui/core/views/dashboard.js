// The dashboard's place in the frame; its figures follow with the system pages.
import { html } from "../lib/dom.js";
import { state } from "../lib/registry.js";

export const route = "dashboard";
export const nav = ["dashboard", "Dashboard"];

export function mount(ctx) {
  ctx.shell(html`<h1 class="page-title">Dashboard</h1><p class="muted">Willkommen, ${state.user}.</p>`);
}

