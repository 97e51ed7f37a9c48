// Lists the npm packages the web interface is built from (the production
// dependencies of web/package-lock.json) as indented lines for the copyright
// file's comment: "name version licence".
// Usage: node web-licences.mjs web/package-lock.json
import { readFileSync } from "node:fs";

const lock = JSON.parse(readFileSync(process.argv[2], "utf8"));
const lines = new Set();
for (const [where, entry] of Object.entries(lock.packages)) {
  if (!where || entry.dev || entry.devOptional) continue;
  const name = where.slice(where.lastIndexOf("node_modules/") + "node_modules/".length);
  let licence = entry.license;
  if (!licence) {
    // A few packages declare it only in their own package.json.
    const dir = new URL(`../web/${where}/`, import.meta.url);
    try {
      licence = JSON.parse(readFileSync(new URL("package.json", dir), "utf8")).license;
    } catch {}
    // ... or only in a licence file, whose first line names it.
    if (!licence) {
      try {
        licence = readFileSync(new URL("license", dir), "utf8").split("\n")[0].trim().replace(/^The /, "").replace(/ License.*$/, "");
      } catch {}
    }
  }
  lines.add(` ${name} ${entry.version} ${licence ?? "see the package"}`);
}
process.stdout.write([...lines].sort().join("\n") + "\n");
