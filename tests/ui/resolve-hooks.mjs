import { existsSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";
import path from "node:path";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui");

export async function resolve(specifier, context, next) {
  if (specifier.startsWith("/") && !specifier.startsWith("//")) {
    for (const tree of ["game", "core"]) {
      const f = path.join(ui, tree, specifier);
      if (existsSync(f)) return { url: pathToFileURL(f).href, shortCircuit: true };
    }
  }
  return next(specifier, context);
}
