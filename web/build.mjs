// Builds the pages into web/dist (or the directory given as the first
// argument): the entry document, the main module with the toolbar module split
// off (loaded by dynamic import, sharing the main module's instances through
// common chunks) and one style sheet. File names carry a content hash; the
// document refers to them by absolute path because the host serves them at the
// root of the pages' origin.
import { build } from "esbuild";
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const web = dirname(fileURLToPath(import.meta.url));

function replaceOnce(text, from, to) {
  if (!text.includes(from)) throw new Error(`build: index.html does not refer to ${from}`);
  return text.replace(from, to);
}

export async function buildPages(outDir = join(web, "dist")) {
  const target = resolve(outDir);
  // Built beside the target and moved in at the end, so a reader of the
  // target (a test server starting) never sees a half-written build.
  const dist = `${target}.building-${process.pid}`;
  const common = {
    absWorkingDir: web,
    bundle: true,
    outdir: join(dist, "assets"),
    entryNames: "[name]-[hash]",
    chunkNames: "[name]-[hash]",
    minify: true,
    metafile: true,
    target: "es2022",
    charset: "utf8",
    logLevel: "warning",
  };
  const outputFor = (metafile, entryPoint) => {
    for (const [file, output] of Object.entries(metafile.outputs)) {
      if (output.entryPoint === entryPoint) return `/${relative(dist, resolve(web, file)).split("\\").join("/")}`;
    }
    throw new Error(`build: no output for ${entryPoint}`);
  };

  rmSync(dist, { recursive: true, force: true });
  mkdirSync(dist, { recursive: true });
  try {
    return await buildInto(dist, target, common, outputFor);
  } finally {
    rmSync(dist, { recursive: true, force: true });
  }
}

async function buildInto(dist, target, common, outputFor) {
  const scripts = await build({
    ...common,
    entryPoints: { index: "src/main.js" },
    format: "esm",
    splitting: true,
    platform: "browser",
  });
  const styles = await build({ ...common, entryPoints: { index: "styles/index.css" } });

  let html = readFileSync(join(web, "index.html"), "utf8");
  html = replaceOnce(html, '"/src/main.js"', `"${outputFor(scripts.metafile, "src/main.js")}"`);
  html = replaceOnce(html, '"/styles/index.css"', `"${outputFor(styles.metafile, "styles/index.css")}"`);
  writeFileSync(join(dist, "index.html"), html);

  // Only what a build writes is replaced, so an output directory given by hand
  // keeps anything else it holds.
  mkdirSync(target, { recursive: true });
  rmSync(join(target, "assets"), { recursive: true, force: true });
  renameSync(join(dist, "assets"), join(target, "assets"));
  renameSync(join(dist, "index.html"), join(target, "index.html"));
  return { dist: target, outputs: [...Object.keys(scripts.metafile.outputs), ...Object.keys(styles.metafile.outputs)] };
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const { dist, outputs } = await buildPages(process.argv[2]);
  console.log(`build: ${outputs.length + 1} files in ${relative(process.cwd(), dist) || "."}`);
}
