// The core's views, one module each.
import * as dashboard from "./dashboard.js";
import { news, settings, support, account, changelog } from "./placeholder.js";

export const views = [dashboard, news, settings, support, account, changelog];
