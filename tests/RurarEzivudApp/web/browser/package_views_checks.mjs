// The dashboard's views of one managed application, the database-serving
// fixture application "fixture_db", on the running daemon: its log (more
// than 200 lines, one of them markup), its sessions and its database. See
// browser_harness.mjs for the output.
import { eventually, fail, getJson, forgiveFailedLoads, runSuite, textBecomes, viewsReadWell } from './browser_harness.mjs';
import { SUBVIEW_READY } from './subviews.mjs';

const PACKAGE = 'fixture_db';
const EVIL_TEXT = '<img src=x onerror=alert(1)>';

// The view reads the table list once; the daemon finds the application's
// database provider on the bus a moment after the process starts.
async function listsTable(base, table) {
  await eventually(async () => {
    const r = await fetch(base + '/api/packages/' + PACKAGE + '/db');
    return r.ok && ((await r.json()).tables || []).some((t) => t.name === table);
  }, 'the database route lists the table ' + table);
}

// Opens the database view until its table list shows `table`. A busy daemon
// may refuse the list's read; the view says so in the list, and a person
// opens the view again.
async function showTables(page, base, table) {
  await page.goto(base + '/#package/' + PACKAGE + '/db');
  await eventually(async () => {
    const shown = page.locator('#db-tables li[data-table="' + table + '"], #db-tables li.failure').first();
    await shown.waitFor();
    if (await shown.getAttribute('data-table') === table) return true;
    await page.reload();
    return false;
  }, 'the database view lists the table ' + table);
}

async function openTable(page, base, table, problems) {
  await listsTable(base, table);
  await showTables(page, base, table);
  // A busy daemon may refuse a database read; the view says so and a person
  // asks again.
  await eventually(async () => {
    await page.locator('li[data-table="' + table + '"]').click();
    await page.locator('#db-content .db-range, #db-content > .failure').first().waitFor();
    return page.locator('#db-content .db-range').count();
  }, 'the ' + table + ' table is shown');
  forgiveFailedLoads(problems);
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
  async db({ page, base, problems }) {
    await listsTable(base, 'items');
    await showTables(page, base, 'items');
    const items = page.locator('li[data-table="items"]');
    await textBecomes(items, 'items (3)', 'the items table is listed with 3 rows');
    await items.getByRole('button').focus();
    await page.keyboard.press('Enter');
    await eventually(async () => (await page.locator('tr[data-row]').count()) === 3, 'the 3 rows are shown');
    const first = await page.locator('tr[data-row="1"] input[type=text]').evaluateAll((all) => all.map((e) => e.value));
    if (JSON.stringify(first) !== JSON.stringify(['1', 'alpha', 'first'])) fail('row 1 reads ' + JSON.stringify(first));
    // A busy daemon may have refused a read on the way (the view says so,
    // and the next read served).
    forgiveFailedLoads(problems);
  },

  // A table whose values hold "|" and a line feed does not line up with its
  // columns: the view says why and offers no edit.
  async 'db-misaligned-refused'({ page, base, problems }) {
    await openTable(page, base, 'piped', problems);
    await eventually(async () => ((await page.locator('#db-content [role=alert]').textContent()) || '')
      .startsWith('This table cannot be edited here: '), 'the view refuses to edit the table');
    if (await page.locator('#db-content').getByRole('button', { name: /^(Save|Delete)$/ }).count()) fail('a row can still be saved or deleted');
    const editable = await page.locator('#db-content tr[data-row] input[type=text]:not([readonly])').count();
    if (editable) fail(editable + ' cells can still be edited');
  },

  // 250 rows: the first 200, then the next page.
  async 'db-pages'({ page, base, problems }) {
    await openTable(page, base, 'many', problems);
    await textBecomes(page.locator('.db-range'), 'rows 1–200 of 250');
    await page.getByRole('button', { name: 'Next 200' }).click();
    await textBecomes(page.locator('.db-range'), 'rows 201–250 of 250', 'the second page is shown');
    const first = await page.locator('tr[data-row="201"] input[type=text]').evaluateAll((all) => all.map((e) => e.value));
    if (JSON.stringify(first) !== JSON.stringify(['201', 'v201'])) fail('row 201 reads ' + JSON.stringify(first));
    await page.getByRole('button', { name: 'Previous 200' }).click();
    await textBecomes(page.locator('.db-range'), 'rows 1–200 of 250', 'the first page is shown again');
  },

  // Every view of the application, its database table open, on a desktop
  // and on a phone.
  async 'views-read-well'({ page, base, problems }) {
    await listsTable(base, 'items');
    const views = Object.entries(SUBVIEW_READY).filter(([sub]) => sub !== 'db')
      .map(([sub, ready]) => ({ hash: '#package/' + PACKAGE + '/' + sub, ready }));
    views.push({
      hash: '#package/' + PACKAGE + '/db',
      ready: 'li[data-table="items"]',
      then: async (p) => {
        // A busy daemon may refuse a database read; the view says so and a
        // person asks again.
        await eventually(async () => {
          await p.locator('li[data-table="items"]').click();
          await p.locator('tr[data-row="3"], #db-content > .failure').first().waitFor();
          return p.locator('tr[data-row="3"]').count();
        }, 'the items table is shown');
      },
    });
    await viewsReadWell(page, base, views);
    forgiveFailedLoads(problems);
  },
};

await runSuite(checks);
