// Runs named checks of the dashboard in Debian's headless Chromium, driven by
// playwright-core, one fresh page each, and prints one line per check:
//   ok <name>
//   fail <name>: <reason>
// and "note <name>: <text>" lines that only inform. Exits 0 when every check
// passed.
//
//   node <suite>.mjs --modules NODE_MODULES --url http://127.0.0.1:7080
//                    [--artifacts DIR] [--checks a,b,c]
// A suite imports runSuite and hands it its checks: async functions of
// { page, base, artifacts, problems, note }.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

export const PATIENCE = 60000;
// How long a shown view may take to lay itself out before it is judged.
const SETTLE = 15000;

// axe-core's browser build, from the packages `npm ci` installs; known once
// runSuite has its arguments.
let axeScript = null;

// The flags this machine's closed network needs: no background connections,
// no component updates, no sync, a fresh profile.
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function parseArgs(argv) {
  const out = { checks: null, artifacts: null };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    out[key] = argv[i + 1];
  }
  if (!out.modules || !out.url) throw new Error('usage: --modules DIR --url URL [--artifacts DIR] [--checks a,b]');
  return out;
}

export function fail(message) {
  throw new Error(message);
}

// The JSON of a GET of the daemon's `path`; fails on any status but 2xx.
export async function getJson(base, path) {
  const r = await fetch(base + path);
  if (!r.ok) fail(path + ': HTTP ' + r.status);
  return r.json();
}

// Waits until `probe` returns a truthy value, which it returns; fails with
// `what` and the last value seen after `limit` ms.
export async function eventually(probe, what, limit = PATIENCE) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = 'error: ' + e.message;
    }
    if (Date.now() >= deadline) fail(what + ' (last seen: ' + JSON.stringify(last) + ')');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Waits until the text of `locator` (trimmed) equals `expected`.
export async function textBecomes(locator, expected, what) {
  await eventually(async () => {
    const text = ((await locator.first().textContent({ timeout: 1000 })) || '').trim();
    return text === expected ? text : false;
  }, what || 'text ' + JSON.stringify(expected));
}

// What a person would find wrong in the page as it is shown: "[object" or a
// stray "null" in the visible text outside preformatted blocks (a manifest or
// a log may hold those words), or a page wider than its window.
export async function readingProblems(page) {
  return page.evaluate(() => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.closest('pre, script, style, .xterm') || !parent.checkVisibility()) continue;
      texts.push(node.textContent);
    }
    const text = texts.join(' ');
    const out = [];
    if (text.includes('[object')) out.push('"[object" in the text');
    if (/\bnull\b/.test(text)) out.push('"null" in the text');
    const wide = document.documentElement.scrollWidth;
    if (wide > window.innerWidth) out.push('the page is ' + wide + ' px wide in a ' + window.innerWidth + ' px window');
    return out;
  });
}

// What axe-core finds wrong in the page as it is shown, one text per rule
// violated: the rule, its impact and (some of) the elements. Every rule axe
// runs by default counts, whatever its impact.
export async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeScript });
  const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] }))
    .violations.map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(', ')));
  return found;
}

// Every toast shown from now on, also one gone again, in
// window.toastsShown: { text, rect } each.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.toastsShown = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.classList && node.classList.contains('toast')) {
            const r = node.getBoundingClientRect();
            window.toastsShown.push({ text: node.textContent, rect: [r.left, r.top, r.right, r.bottom] });
          }
        }
      }
    }).observe(document.querySelector('#toasts'), { childList: true });
  });
}

// A failed REST call is told in the page; the browser's own note of it in the
// console is then no fault of the page.
export function forgiveFailedLoads(problems) {
  const rest = problems.filter((p) => !p.startsWith('console error: Failed to load resource'));
  problems.splice(0, problems.length, ...rest);
}

// Opens `hash` at each width of `widths`, waits until `ready` (a selector)
// is shown and, when given, runs `then`; fails naming every view and width
// that reads wrong or that axe-core finds fault with.
export async function viewsReadWell(page, base, views, widths = [1280, 390]) {
  const found = [];
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    for (const { hash, ready, then } of views) {
      await page.goto(base + '/' + hash);
      await page.locator(ready).filter({ visible: true }).first().waitFor({ timeout: PATIENCE });
      if (then) await then(page);
      // A view that lays itself out after it is shown (the terminal fits
      // itself to its box) is read once it has settled.
      let reading = [];
      await eventually(async () => (reading = await readingProblems(page)).length === 0, 'reads well', SETTLE)
        .catch(() => {});
      for (const p of reading) found.push(hash + ' at ' + width + ' px: ' + p);
      for (const p of await accessibilityProblems(page)) found.push(hash + ' at ' + width + ' px: axe ' + p);
    }
  }
  if (found.length) fail(found.join('; '));
}

// The console errors, uncaught exceptions and dialogs of a page.
function watch(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = m.location() && m.location().url ? m.location().url : '';
    problems.push('console error: ' + m.text() + (url ? ' (' + url + ')' : ''));
  });
  page.on('pageerror', (e) => problems.push('uncaught: ' + e.message));
  page.on('dialog', (d) => {
    problems.push('dialog: ' + d.type() + ' ' + JSON.stringify(d.message()));
    d.dismiss().catch(() => {});
  });
  return problems;
}

export async function runSuite(checks) {
  const args = parseArgs(process.argv.slice(2));
  const { chromium } = await import(pathToFileURL(join(args.modules, 'playwright-core', 'index.mjs')).href);
  axeScript = join(args.modules, 'axe-core', 'axe.min.js');
  const names = args.checks ? args.checks.split(',') : Object.keys(checks);
  const artifacts = args.artifacts || join(tmpdir(), 'dashboard-artifacts');
  mkdirSync(artifacts, { recursive: true });

  const profile = mkdtempSync(join(tmpdir(), 'dashboard-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
  });
  let failed = 0;
  try {
    for (const name of names) {
      const check = checks[name];
      const page = await context.newPage();
      page.setDefaultTimeout(PATIENCE);
      const problems = watch(page);
      const note = (text) => console.log('note ' + name + ': ' + text);
      try {
        if (!check) fail('no such check');
        await check({ page, base: args.url, artifacts, problems, note });
        if (problems.length) fail(problems.join('; '));
        console.log('ok ' + name);
      } catch (e) {
        failed += 1;
        console.log('fail ' + name + ': ' + String(e && e.message ? e.message : e).replace(/\s+/g, ' '));
        await page.screenshot({ path: join(artifacts, 'failed-' + name + '.png') }).catch(() => {});
      } finally {
        await page.close().catch(() => {});
      }
    }
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  process.exitCode = failed ? 1 : 0;
}
