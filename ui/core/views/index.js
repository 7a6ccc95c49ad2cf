// The core's views, one module each.
import * as dashboard from "./dashboard.js";
import * as tools from "./tools.js";
import * as sysinfo from "./sysinfo.js";
import * as components from "./components.js";
import * as tasks from "./tasks.js";
import * as services from "./services.js";
import * as stats from "./stats.js";
import * as changelog from "./changelog.js";
import * as account from "./account.js";
import * as news from "./news.js";
import * as support from "./support.js";
import * as updates from "./updates.js";

// Old links to "#/settings" land on the settings hub.
const settings = { route: "settings", mount() { location.replace("#/tools"); } };

export const views = [dashboard, news, tools, settings, support, account, changelog, sysinfo, components, tasks, services, stats, updates];
