// The end-to-end run: the real program on a desktop of its own (session.sh),
// driven as a user would through the scenarios in order, each building on
// the one before. Ends with "N passed, N failed".
//
//     node run.mjs <velnara> <text application> <output directory>
import { mkdirSync } from 'node:fs';
import { Harness } from './lib/harness.mjs';
import { Checks } from './lib/check.mjs';

const [program, textApp, outDir] = process.argv.slice(2);
const names = ['01_start', '02_model_setup', '03_toolbar', '04_explain', '05_replace', '06_history', '07_hostile',
  '08_theme', '11_kept_answer', '09_restart', '10_quit'];

mkdirSync(outDir, { recursive: true });
const checks = new Checks();
const h = new Harness({ program, textApp, outDir });
// The whole run is bounded: a hang fails it instead of stalling the test command.
const watchdog = setTimeout(() => {
  checks.crashed('run', new Error('did not finish within 15 minutes'));
  console.log(`${checks.passed} passed, ${checks.failed} failed`);
  process.exit(1);
}, 15 * 60 * 1000);

try {
  await h.start();
  for (const name of names) {
    const scenario = await import(`./scenarios/${name}.mjs`);
    console.log(`# ${name.slice(0, 2)} ${scenario.title}`);
    const started = Date.now();
    try {
      await scenario.run(h, checks);
    } catch (error) {
      // Later scenarios build on this one: stop here.
      checks.crashed(scenario.title, error);
      break;
    }
    console.log(`# ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
} catch (error) {
  checks.crashed('start', error);
  if (h.driverLog) console.log(h.driverLog.split('\n').slice(-20).map((l) => `#   ${l}`).join('\n'));
} finally {
  await h.stop();
  clearTimeout(watchdog);
}
if (h.shots.length) console.log(`# screenshots: ${h.shots.join(' ')}`);
console.log(`${checks.passed} passed, ${checks.failed} failed`);
process.exit(checks.failed ? 1 : 0);
