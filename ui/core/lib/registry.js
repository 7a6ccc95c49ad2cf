// The registry through which the product adds navigation entries, views and
// its dashboard card (filled by product.js before the start), and the client state.

export const Panel = {
  // entries inserted after "Neuigkeiten": [heading] or [view, label, icon]
  navProduct: [],
  // view name -> view module {route, nav, mount} or a mount function
  views: {},
  // the product's card on the dashboard: (dashboard data) -> markup
  statCard: () => "",
};

export const state = {
  info: { name: "Panel", version: "", level: "", product: "", vendor: "" },
  user: "",
  unread: 0,
};

export function versionText() {
  return "Version " + state.info.version + " · Stand " + state.info.level;
}
