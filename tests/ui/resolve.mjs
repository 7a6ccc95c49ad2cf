// Lets node load the browser modules as the panel serves them: an absolute
// specifier ("/lib/x.js", "/game/y.js") is looked up in the product's files
// first, then in the core's, as the static file overlay does.
import { register } from "node:module";

register("./resolve-hooks.mjs", import.meta.url);
