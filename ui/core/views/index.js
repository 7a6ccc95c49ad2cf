// The core's views. Each is loaded when it is first shown, so the first load
// carries the frame and the page asked for, not every page of the panel.
export const views = [
  ["dashboard", () => import("./dashboard.js")],
  ["news", () => import("./news.js")],
  ["tools", () => import("./tools.js")],
  ["support", () => import("./support.js")],
  ["account", () => import("./account.js")],
  ["changelog", () => import("./changelog.js")],
  ["sysinfo", () => import("./sysinfo.js")],
  ["components", () => import("./components.js")],
  ["tasks", () => import("./tasks.js")],
  ["services", () => import("./services.js")],
  ["stats", () => import("./stats.js")],
  ["updates", () => import("./updates.js")],
  // old links to "#/settings" land on the settings hub
  ["settings", () => Promise.resolve({ route: "settings", mount() { location.replace("#/tools"); } })],
].map(([route, load]) => ({ route, load }));
