// The dashboard's views of one managed application, the database-serving
// fixture application "fixture_db", on the running daemon: its log (more
// than 200 lines, one of them markup), its sessions and its database. See
// browser_harness.mjs for the output.
import { eventually, fail, runSuite, textBecomes } from './browser_harness.mjs';

const PACKAGE = 'fixture_db';
const EVIL_TEXT = '<img src=x onerror=alert(1)>';

async function getJson(base, path) {
  const r = await fetch(base + path);
  if (!r.ok) fail(path + ': HTTP ' + r.status);
  return r.json();
}

const checks = {
  // The last 200 lines, read backwards in calls of at most 40 lines; the
  // markup line is text; each line coloured by its level tag.
  async logs({ page, base }) {
    const info = await getJson(base, '/api/packages/' + PACKAGE + '/log/info');
    if (!(info.line_count > 240)) fail('the log has only ' + info.line_count + ' lines');
    const spans = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname !== '/api/packages/' + PACKAGE + '/log') return;
      spans.push(Number(url.searchParams.get('to')) - Number(url.searchParams.get('from')) + 1);
    });
    await page.goto(base + '/#package/' + PACKAGE + '/logs');
    const lines = page.locator('#log-lines .log-line');
    await eventually(async () => (await lines.count()) === 200, 'the view shows 200 lines');
    const numbers = await lines.evaluateAll((all) => all.map((e) => Number(e.dataset.line)));
    const last = numbers[numbers.length - 1];
    if (last < info.line_count) fail('the last line shown is ' + last + ' of ' + info.line_count);
    numbers.forEach((n, i) => {
      if (n !== last - 199 + i) fail('line numbers not consecutive: ' + JSON.stringify(numbers));
    });
    if (spans.length < 5 || spans.some((s) => s < 1 || s > 40)) fail('log calls of ' + JSON.stringify(spans) + ' lines');

    const evil = lines.filter({ hasText: EVIL_TEXT });
    await eventually(() => evil.count(), 'the markup log line is shown');
    if (!(await evil.first().textContent()).includes('fixture: ' + EVIL_TEXT)) fail('the markup line is not its text');
    if (await page.evaluate(() => document.querySelectorAll('img').length)) fail('an img element exists');

    const levelOf = async (text) => (await lines.filter({ hasText: text }).first().getAttribute('class')) || '';
    if (!(await levelOf('fixture: route test boom')).includes('lvl-ERROR')) fail('an ERROR line is not coloured as one');
    if (!(await levelOf('seed line 250 ')).includes('lvl-DEBUG')) fail('a DEBUG line is not coloured as one');
    if (!(await levelOf(EVIL_TEXT)).includes('lvl-INFO')) fail('an INFO line is not coloured as one');
  },

  // The sessions of the running process, newest run's pid among them.
  async sessions({ page, base }) {
    // The process writes its session record a moment after it starts.
    const pid = String(await eventually(
      async () => (await getJson(base, '/api/packages/' + PACKAGE + '/sessions')).sessions?.at(-1)?.pid,
      'the sessions route lists the running process'));
    await page.goto(base + '/#package/' + PACKAGE + '/sessions');
    await eventually(async () => (await page.locator('#package-content tbody tr td').allTextContents()).includes(pid),
      'the session of pid ' + pid + ' is listed');
  },

  // The database's tables with their row counts, and a table's rows.
  async db({ page, base }) {
    // The view reads the table list once; the daemon finds the application's
    // database provider on the bus a moment after the process starts.
    await eventually(async () => {
      const r = await fetch(base + '/api/packages/' + PACKAGE + '/db');
      return r.ok && ((await r.json()).tables || []).some((t) => t.name === 'items');
    }, 'the database route lists the items table');
    await page.goto(base + '/#package/' + PACKAGE + '/db');
    const items = page.locator('li[data-table="items"]');
    await textBecomes(items, 'items (3)', 'the items table is listed with 3 rows');
    await items.click();
    await eventually(async () => (await page.locator('tr[data-row]').count()) === 3, 'the 3 rows are shown');
    const first = await page.locator('tr[data-row="1"] input[type=text]').evaluateAll((all) => all.map((e) => e.value));
    if (JSON.stringify(first) !== JSON.stringify(['1', 'alpha', 'first'])) fail('row 1 reads ' + JSON.stringify(first));
  },
};

await runSuite(checks);
