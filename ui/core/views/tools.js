// The settings hub ("#/tools") with its tiles, and the dispatch to its
// sub-pages "#/tools/time", "ips", "firewall", "dns", "power" and "notify".
import { html } from "../lib/dom.js";
import { icon } from "../lib/icons.js";
import { pageHead } from "../lib/view.js";

export const route = "tools";
export const nav = ["tools", "Einstellungen", "settings"];

// Each sub-page is loaded when it is first shown.
const SUB = {
  time: () => import("./tools_time.js"),
  ips: () => import("./tools_ips.js"),
  firewall: () => import("./tools_firewall.js"),
  dns: () => import("./tools_dns.js"),
  power: () => import("./tools_power.js"),
  notify: () => import("./tools_notify.js"),
};

// One tile: a link with icon, name and one line.
export function tile(href, iconName, name, text) {
  return html`<a class="card tile" href="${href}">${icon(iconName, "tile-icon")}<span class="tile-text"><strong>${name}</strong><span class="muted">${text}</span></span></a>`;
}

function group(title, tiles) {
  return html`<section class="tile-group"><h2 class="section-title">${title}</h2><div class="tiles">${tiles}</div></section>`;
}

export function hub() {
  return html`${pageHead("Einstellungen", "Server, Dienste und Software dieses Panels verwalten.")}
${group("Server", [
    tile("#/sysinfo", "sysinfo", "Server-Info", "Hardware, System und Netzwerk"),
    tile("#/tools/ips", "network", "IP-Adressen", "Zusätzliche Adressen verwalten"),
    tile("#/tools/firewall", "shield", "Firewall", "Ports freigeben und sperren"),
    tile("#/tools/time", "clock", "Systemzeit", "Zeitzone und Synchronisation"),
    tile("#/tools/dns", "dns", "DNS", "Nameserver des Servers"),
    tile("#/tools/power", "power", "Neustart", "Neu starten oder herunterfahren"),
    tile("#/tasks", "tasks", "Taskmanager", "Prozesse ansehen und beenden"),
    tile("#/tools/notify", "bell", "Benachrichtigungen", "Webhooks und E-Mail bei Abstürzen"),
  ])}
${group("Dienste & Software", [
    tile("#/services", "services", "Dienste", "Systemdienste starten und prüfen"),
    tile("#/components", "components", "Komponenten", "Installierte Software"),
    tile("#/updates", "updates", "Updates", "Panel und Systempakete aktualisieren"),
  ])}
${group("Auswertung", [
    tile("#/stats", "stats", "Statistik", "Auslastung über 1 Stunde bis 30 Tage"),
    tile("#/changelog", "changelog", "Änderungen", "Was sich mit jedem Stand geändert hat"),
  ])}`;
}

export async function mount(ctx) {
  const sub = SUB[ctx.args[0]];
  if (!sub) {
    ctx.shell(hub());
    return undefined;
  }
  const m = await sub();
  return ctx.alive ? m.mount(ctx) : undefined;
}
