// Page loads of the dashboard in Debian's headless Chromium, driven by
// playwright-core: for each server, the time from the start of navigation
// (the page's time origin) until the packages table shows all its rows,
// each load in a fresh browser context (empty cache, new connections). The
// servers alternate load by load. Prints the median, 90th percentile and
// largest time of each, the ratio of the medians against the first, and
// where the time goes (page received, DOMContentLoaded, the list's fetch).
//   node dashboard_page_load.mjs --modules NODE_MODULES --rows N --loads N
//        NAME=URL [NAME=URL...]
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = { loads: '20', rows: '10' };
const servers = [];
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i].startsWith('--')) args[argv[i].slice(2)] = argv[++i];
  else servers.push(argv[i].split(/=(.*)/s).slice(0, 2));
}
if (!args.modules || servers.length === 0) {
  console.error('usage: --modules DIR [--rows N] [--loads N] NAME=URL...');
  process.exit(2);
}
const rows = Number(args.rows);
const loads = Number(args.loads);

const { chromium } = await import(pathToFileURL(join(args.modules, 'playwright-core', 'index.mjs')).href);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

// Records, in the page, when the table first holds `rows` package rows.
function watchRows(wanted) {
  const check = () => {
    if (window.__listedAt !== undefined) return;
    if (document.querySelectorAll('#packages-table tbody tr a.package-link').length >= wanted) {
      window.__listedAt = performance.now();
    }
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
}

async function loadOnce(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(watchRows, rows);
    await page.goto(url + '/#packages');
    await page.waitForFunction(() => window.__listedAt !== undefined, null, { timeout: 60000 });
    return await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const list = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === '/api/packages');
      return { listed: window.__listedAt, page: nav.responseEnd, dom: nav.domContentLoadedEventEnd,
        fetchStart: list ? list.startTime : NaN, fetchEnd: list ? list.responseEnd : NaN };
    });
  } finally {
    await context.close();
  }
}

const times = new Map(servers.map(([name]) => [name, []]));
for (const [, url] of servers) await loadOnce(url);  // warm-up of each server and the browser
for (let i = 0; i < loads; i++) {
  for (const [name, url] of servers) times.get(name).push(await loadOnce(url));
}
await browser.close();

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
const medianOf = (runs, key) => quantile(runs.map((r) => r[key]).sort((a, b) => a - b), 0.5);
let base = null;
for (const [name] of servers) {
  const runs = times.get(name);
  const t = runs.map((r) => r.listed).sort((a, b) => a - b);
  const median = quantile(t, 0.5);
  base ??= median;
  console.log(`${name}: package list of ${rows} rows rendered ${median.toFixed(1)} ms after navigation (median of ` +
    `${loads}), p90 ${quantile(t, 0.9).toFixed(1)} ms, max ${t[t.length - 1].toFixed(1)} ms; ` +
    `ratio to ${servers[0][0]} ${(median / base).toFixed(2)}; goal median <= 500 ms: ${median <= 500 ? 'met' : 'missed'}`);
  console.log(`  medians: page received ${medianOf(runs, 'page').toFixed(1)} ms, DOMContentLoaded ` +
    `${medianOf(runs, 'dom').toFixed(1)} ms, GET /api/packages ${medianOf(runs, 'fetchStart').toFixed(1)} to ` +
    `${medianOf(runs, 'fetchEnd').toFixed(1)} ms`);
}
