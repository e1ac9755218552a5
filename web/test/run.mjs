// Runs every page test: the unit tests under web/test and the Chromium tests
// under web/test/browser, building web/dist first when it is missing or older
// than its sources. The last line is "N passed, N failed".
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const web = fileURLToPath(new URL("..", import.meta.url));

// jsdom, playwright-core and marked need Node 20.19 or later; Debian 12's own
// nodejs is 18. The lock pins one (scripts/setup installs it, scripts/test
// and `npm test` put it first on PATH): an older Node says so instead of
// failing every file.
const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 20 || (major === 20 && minor < 19)) {
  console.log(
    `the page tests need Node 20.19 or later, this is ${process.version}: ` +
      `run them through scripts/test or \`npm test\`, which use web/node_modules/node-linux-*/bin/node`,
  );
  console.log("0 passed, 1 failed");
  process.exit(1);
}
const testDir = join(web, "test");

function newestIn(path) {
  if (!existsSync(path)) return 0;
  const stat = statSync(path);
  if (!stat.isDirectory()) return stat.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newestIn(join(path, name))));
}

function testFiles(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name.endsWith(".test.js"))
    .map((entry) => join(dir, entry.name))
    .sort();
}

const built = newestIn(join(web, "dist", "index.html"));
const sources = Math.max(
  ...["src", "styles", "index.html", "build.mjs", "package-lock.json"].map((p) => newestIn(join(web, p))),
);
if (built === 0 || sources > built) {
  const build = spawnSync(process.execPath, [join(web, "build.mjs")], { stdio: "inherit" });
  if (build.status !== 0) {
    console.log("build failed");
    console.log("0 passed, 1 failed");
    process.exit(1);
  }
}

const scratch = mkdtempSync(join(tmpdir(), "velnara-web-tests-"));
const totals = { pass: 0, fail: 0, skipped: 0 };

// Chromium tests run two files at a time: each starts its own browser.
const groups = [
  { files: testFiles(testDir), concurrency: 4 },
  { files: existsSync(join(testDir, "browser")) ? testFiles(join(testDir, "browser")) : [], concurrency: 2 },
];
for (const [index, { files, concurrency }] of groups.entries()) {
  if (files.length === 0) continue;
  const tap = join(scratch, `group-${index}.tap`);
  const run = spawnSync(
    process.execPath,
    [
      "--disable-warning=ExperimentalWarning",
      "--test",
      `--test-concurrency=${concurrency}`,
      // a hung browser must not hang the whole run
      "--test-timeout=300000",
      "--test-reporter=spec",
      "--test-reporter-destination=stdout",
      "--test-reporter=tap",
      `--test-reporter-destination=${tap}`,
      ...files,
    ],
    { cwd: web, stdio: "inherit" },
  );
  const summary = existsSync(tap) ? readFileSync(tap, "utf8") : "";
  const count = (name) => Number(summary.match(new RegExp(`^# ${name} (\\d+)$`, "m"))?.[1] ?? 0);
  totals.pass += count("pass");
  totals.fail += count("fail") + count("cancelled");
  totals.skipped += count("skipped") + count("todo");
  if (run.status !== 0 && count("fail") + count("cancelled") === 0) totals.fail += 1;
}
rmSync(scratch, { recursive: true, force: true });

const skipped = totals.skipped > 0 ? `, ${totals.skipped} skipped` : "";
console.log(`${totals.pass} passed, ${totals.fail} failed${skipped}`);
process.exit(totals.fail > 0 ? 1 : 0);
