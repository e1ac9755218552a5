// Refreshes the expected results in url_cases.json from Node's built-in URL,
// which follows the same URL standard as our parser: `node make_url_cases.mjs`.
// Edit the inputs (and groups) in the JSON file; this script only rewrites "href".
// "href" is null where Node refuses the input, and also where it yields a scheme
// other than http or https, since our parser takes only those two. Node skips two
// IDNA rules (Bidi, Punycode labels that decode to ASCII); inputs where that
// shows are tested in url_test.cpp instead of here.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const path = fileURLToPath(new URL('url_cases.json', import.meta.url));
const table = JSON.parse(readFileSync(path, 'utf8'));

const expected = (input) => {
  try {
    const url = new URL(input);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
};

// Invisible code points (controls, format characters, odd spaces) are written
// as escapes so that the table can be read and edited.
const escape = (c) =>
  c.split('').map((unit) => '\\u' + unit.charCodeAt(0).toString(16).padStart(4, '0')).join('');
const visible = (json) =>
  json.replace(/[\p{Cc}\p{Cf}\p{Z}\ufffd]/gu, (c) => (c === ' ' ? c : escape(c)));

const lines = table.cases.map(({ group, input }) =>
  '    ' + visible(JSON.stringify({ group, input, href: expected(input) })));
writeFileSync(path, '{\n  "about": ' + JSON.stringify(table.about) + ',\n  "cases": [\n' +
  lines.join(',\n') + '\n  ]\n}\n');
process.stdout.write(`${lines.length} cases written\n`);
