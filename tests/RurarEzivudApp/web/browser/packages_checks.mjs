// The dashboard's packages, console and VNC views on the running daemon,
// which has the packages "web" (running) and EVIL_NAME installed and its
// vnc_local_port on an Xvnc server. See browser_harness.mjs for the output.
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';

import {
  eventually, fail, forgiveFailedLoads, recordToasts, runSuite, textBecomes, viewsReadWell,
} from './browser_harness.mjs';
import { SUBVIEW_READY } from './subviews.mjs';

export const EVIL_NAME = '<img src=x onerror=alert(1)>';

const row = (page, name) => page.locator('#packages-table tbody tr').filter({
  has: page.locator('a.package-link', { hasText: name }),
});

// A JSON reply for a stood-in route.
const json = (body) => ({ contentType: 'application/json', body: JSON.stringify(body) });

// Stands in for the registry's channels and versions of "web": 1.0 and 2.0
// on "main".
async function standInWebVersions(page) {
  await page.route('**/api/registry/packages/web/channels', (r) => r.fulfill(json({ channels: ['main'] })));
  await page.route('**/api/registry/packages/web/main', (r) => r.fulfill(json({
    versions: [{ version: '1.0', arch: 'x' }, { version: '2.0', arch: 'x' }],
  })));
}

async function imgCount(page) {
  return page.evaluate(() => document.querySelectorAll('img').length);
}

// A reverse proxy as the central server runs one: the device's dashboard
// under /api/clients/<name>/proxy/, every other path passed on unchanged;
// WebSocket upgrades too. It records the paths it was asked for.
async function startProxy(target, prefix) {
  const upstream = new URL(target);
  const seen = [];
  const strip = (url) => (url.startsWith(prefix) ? url.slice(prefix.length) || '/' : url);
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const forward = http.request({
      host: upstream.hostname, port: upstream.port, method: req.method, path: strip(req.url), headers: req.headers,
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    forward.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(forward);
  });
  server.on('upgrade', (req, socket, head) => {
    seen.push(req.url);
    const back = net.connect(Number(upstream.port), upstream.hostname, () => {
      let lines = req.method + ' ' + strip(req.url) + ' HTTP/1.1\r\n';
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines += req.rawHeaders[i] + ': ' + req.rawHeaders[i + 1] + '\r\n';
      back.write(lines + '\r\n');
      if (head.length) back.write(head);
      socket.pipe(back);
      back.pipe(socket);
    });
    // Each side's end is passed on once what it sent has been written (the
    // pipes end the other side); a failed side takes the other down at once.
    const drop = () => {
      socket.destroy();
      back.destroy();
    };
    back.on('error', drop);
    socket.on('error', drop);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: 'http://127.0.0.1:' + server.address().port, seen, close: () => server.close() };
}

async function connectVnc(page) {
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await textBecomes(page.locator('#vnc-status'), 'connected', 'the VNC view reaches "connected"');
  await eventually(() => page.locator('#vnc-screen canvas').count(), 'the remote screen is drawn in a canvas');
}

// Every view of the page and of the package "web", ready when its content
// has come; the Self view after Check for updates has answered.
// The terminal's rows as a person reads them: show(wanted) reads them anew
// and says whether one is wanted; told(e) fails with what they showed last.
function terminalRows(page) {
  const rows = { shown: [] };
  rows.show = async (wanted) => {
    rows.shown = (await page.locator('#terminal .xterm-rows > div').allTextContents()).map((t) => t.trim());
    return rows.shown.some(wanted);
  };
  rows.told = (e) => fail(e.message + '; the terminal shows ' + JSON.stringify(rows.shown.filter(Boolean)));
  return rows;
}

const EVERY_VIEW = [
  { hash: '#packages', ready: '#packages-table tbody tr[data-package="web"]' },
  { hash: '#registry', ready: '#registry-packages li:not(.waiting)' },
  { hash: '#console', ready: '#terminal .xterm-rows' },
  {
    hash: '#self',
    ready: '#self-info dl',
    then: async (page) => {
      // A failed check is told in a toast that goes after a few seconds.
      const told = new Set();
      await page.getByRole('button', { name: 'Check for updates' }).click();
      try {
        await eventually(async () => {
          for (const text of await page.locator('#toasts .toast').allTextContents()) told.add(text);
          return (await page.locator('#self-check dl').count()) > 0;
        }, 'Check for updates answers in #self-check');
      } catch (e) {
        fail(e.message + '; the page told ' + JSON.stringify([...told]));
      }
    },
  },
  ...Object.entries(SUBVIEW_READY).map(([sub, ready]) => ({ hash: '#package/web/' + sub, ready })),
];

// A device with 200 packages, stood in for in the daemon's list: names,
// versions, statuses and launch arguments of all kinds.
function manyPackages(count) {
  const now = Math.floor(Date.now() / 1000);
  return Array.from({ length: count }, (_, i) => ({
    name: 'pkg-' + String(i).padStart(3, '0'),
    version: '1.' + i + '.0',
    status: i % 7 === 0 ? 'stopped' : 'running',
    launch_args: i % 3 === 0 ? ['--port', String(8000 + i)] : [],
    started_at: i % 7 === 0 ? 0 : now - 3600 * (i + 1),
  }));
}

// Every main-thread task of the page over 50 ms that ended after the page
// had the daemon's first answer of its package list (the page's own load
// before it is the browser's), as window.readLongTasks() returns them.
async function watchLongTasks(page) {
  await page.addInitScript(() => {
    const tasks = [];
    let listAt = null;
    const fetched = window.fetch;
    window.fetch = async (...args) => {
      const reply = await fetched(...args);
      if (listAt === null && new URL(String(args[0]), location.href).pathname.endsWith('/api/packages')) listAt = performance.now();
      return reply;
    };
    const keep = (entries) => { for (const e of entries) tasks.push(e); };
    const observer = new PerformanceObserver((list) => keep(list.getEntries()));
    observer.observe({ type: 'longtask', buffered: true });
    window.readLongTasks = () => {
      keep(observer.takeRecords());
      return tasks.filter((e) => listAt !== null && e.startTime + e.duration > listAt).map((e) => Math.round(e.duration));
    };
  });
}

const checks = {
  // No "[object" and no stray "null" in any view, none wider than the
  // window, on a desktop and on a phone.
  async 'views-read-well'({ page, base, problems }) {
    await viewsReadWell(page, base, EVERY_VIEW);
    forgiveFailedLoads(problems);
  },

  // With 200 packages the list says how many it holds, showing it and
  // polling it keep the page answering a tap at once (no main-thread task
  // over 50 ms from the list's first answer to its third poll), a poll
  // shows what changed, and the way back from a package's page comes back
  // where the list was left, on a phone and on a desktop. The machine is shared: a task held up by
  // another process now and then is told, and the page fails when each of
  // three runs has a long task.
  async 'many-packages'({ page, base, problems, note }) {
    let packages = manyPackages(200);
    let served = 0;
    // The first answer waits until the driver has come into the page: its
    // own script is then no task of the page's.
    let held = null;
    await page.route('**/api/packages', async (r) => {
      if (held) await held;
      served += 1;
      await r.fulfill({ contentType: 'application/json', body: JSON.stringify({ body: packages, ok: true }) });
    });
    await watchLongTasks(page);
    const found = [];
    // Opens the list, lets two polls change two rows and one more poll
    // come, opens pkg-150 and comes back; pushes what reads wrong onto
    // `found` and returns the long tasks until the way to pkg-150.
    const run = async (width) => {
      packages = manyPackages(200);
      let release;
      held = new Promise((resolve) => { release = resolve; });
      await page.goto('about:blank');
      await page.goto(base + '/#packages');
      const rows = page.locator('#packages-table tbody tr[data-package]');
      await rows.count();
      held = null;
      release();
      await eventually(async () => (await rows.count()) === 200, 'the 200 packages are listed at ' + width + ' px');
      // A poll that brings a change of two packages.
      const before = served;
      packages = manyPackages(200).map((p) => (p.name === 'pkg-057' ? { ...p, status: 'stopped' }
        : p.name === 'pkg-123' ? { ...p, version: '9.9.9' } : p));
      await eventually(() => served > before, 'the list is asked for again');
      await textBecomes(page.locator('tr[data-package="pkg-057"] .status'), 'stopped', 'the poll shows the new status');
      await textBecomes(page.locator('tr[data-package="pkg-123"] td[data-label="Version"]'), '9.9.9', 'the poll shows the new version');
      const again = served;
      // The next poll begins once the one after the change has been shown.
      await eventually(() => served > again + 1, 'the list is asked for twice more');
      const count = await page.locator('#packages-count').filter({ visible: true }).allTextContents();
      if (count.join() !== '200 packages') found.push('at ' + width + ' px the list tells its size as ' + JSON.stringify(count));
      const tasks = await page.evaluate(() => window.readLongTasks());
      note(width + ' px: main-thread tasks over 50 ms: ' + JSON.stringify(tasks));
      // The way back keeps the place in the list.
      const link = page.locator('tr[data-package="pkg-150"] a.package-link');
      await link.scrollIntoViewIfNeeded();
      const box = await link.boundingBox();
      // Taps as a person's, without the driver's own checks in the page.
      const tap = (b) => page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
      await tap(box);
      await textBecomes(page.locator('#package-title'), 'pkg-150');
      await tap(await page.locator('#package-detail a.back').boundingBox());
      await page.locator('#packages-table').waitFor();
      const back = await link.boundingBox();
      if (!back || Math.abs(back.y - box.y) > 2) {
        found.push('at ' + width + ' px the way back shows pkg-150 at ' + (back ? Math.round(back.y) : 'no place') +
          ' px where it was at ' + Math.round(box.y) + ' px');
      }
      const later = (await page.evaluate(() => window.readLongTasks())).slice(tasks.length);
      note(width + ' px: on the way to pkg-150 and back: ' + JSON.stringify(later));
      return tasks;
    };
    for (const width of [390, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      const seen = [];
      for (let i = 0; i < 3; i++) {
        const tasks = await run(width);
        if (tasks.length === 0) break;
        seen.push(tasks);
      }
      if (seen.length === 3) found.push('at ' + width + ' px the page ran tasks of ' + JSON.stringify(seen) + ' ms in three runs');
    }
    if (found.length) fail(found.join('; '));
    forgiveFailedLoads(problems);
  },

  // An update of "web" asked for elsewhere (in another browser, say) is
  // told by the daemon's update status: while it is under way the list, the
  // package's page and its Versions view show its phase and offer no
  // control of the package, and once it is over they show the package's
  // status and offer them again, on a phone and on a desktop. The status and
  // the registry's versions are stood in for.
  async 'update-seen-everywhere'({ page, base }) {
    let phase = '';
    await standInWebVersions(page);
    await page.route('**/api/packages/web/update-status', (r) => r.fulfill(json(phase === ''
      ? { phase } : { error: '', phase, target_version: '2.0' })));
    const controls = /^(Start|Stop|Restart|Uninstall|Switch|Install)$/;
    const offered = async (where) => page.locator(where).getByRole('button', { name: controls }).filter({ visible: true })
      .allTextContents();
    const found = [];
    for (const width of [390, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      for (const [hash, status, where] of [
        ['#packages', 'tr[data-package="web"] .status', 'tr[data-package="web"]'],
        ['#package/web/versions', '#package-status', '#package-detail'],
      ]) {
        phase = '';
        await page.goto('about:blank');
        await page.goto(base + '/' + hash);
        await textBecomes(page.locator(status), 'running');
        phase = 'downloading';
        await textBecomes(page.locator(status), 'downloading', hash + ' at ' + width + ' px tells the phase of the update');
        for (const b of await offered(where)) found.push(hash + ' at ' + width + ' px offers ' + b + ' during the update');
        phase = 'done';
        await textBecomes(page.locator(status), 'running', hash + ' at ' + width + ' px tells the status after the update');
        await eventually(async () => (await offered(where)).includes('Stop'), hash + ' offers Stop again after the update');
      }
    }
    if (found.length) fail(found.join('; '));
  },

  // The end of a switch is told once the view shows the version it
  // installed, never above the version installed before it. The switch and
  // the daemon's list after it are stood in for.
  async 'switch-end-told-with-its-version'({ page, base }) {
    let phase = '';
    await standInWebVersions(page);
    await page.route('**/api/packages/web/update', (r) => r.fulfill(json({ ok: true })));
    await page.route('**/api/packages/web/update-status', (r) => r.fulfill(json({ error: '', phase, target_version: '2.0' })));
    await page.route('**/api/packages', async (r) => {
      const reply = await (await r.fetch()).json();
      if (phase === 'done') for (const p of reply.body) if (p.name === 'web') p.version = '2.0';
      await r.fulfill(json(reply));
    });
    await page.goto(base + '/#package/web/versions');
    const installed = page.locator('#package-content dl dd').first();
    await textBecomes(installed, '1.0');
    // Every text the progress line shows, with the installed version shown
    // at that moment.
    await page.evaluate(() => {
      window.progressSeen = [];
      const line = document.querySelector('#update-progress');
      const seen = () => {
        const dd = document.querySelector('#package-content dl dd');
        window.progressSeen.push([line.hidden ? '' : line.textContent, dd ? dd.textContent : '']);
      };
      new MutationObserver(seen).observe(document.querySelector('#package-content'),
        { subtree: true, childList: true, characterData: true, attributes: true });
    });
    phase = 'downloading';
    await page.locator('#package-content tbody tr', { hasText: '2.0' }).getByRole('button', { name: 'Switch' }).click();
    await textBecomes(page.locator('#update-progress'), 'web 2.0: downloading…');
    phase = 'done';
    await textBecomes(page.locator('#update-progress'), 'web 2.0 is installed.');
    await textBecomes(installed, '2.0');
    const wrong = (await page.evaluate(() => window.progressSeen))
      .filter(([text, version]) => text.endsWith('is installed.') && version !== '2.0');
    if (wrong.length) fail('the end of the switch was told above ' + JSON.stringify(wrong.map(([, v]) => 'Installed ' + v)));
  },

  // Title and heading, the package list, the summary bar, no console error.
  async loads({ page, base }) {
    await page.goto(base + '/');
    if ((await page.title()) !== 'rurarEzivud') fail('title ' + JSON.stringify(await page.title()));
    await textBecomes(page.locator('h1'), 'rurarEzivud');
    await row(page, 'web').waitFor();
    await eventually(async () => (await page.locator('#summary-version').textContent()) !== '…', 'the summary bar is filled');
  },

  // Stop and Start, each told in a sentence.
  async 'start-stop'({ page, base }) {
    await page.goto(base + '/#packages');
    await recordToasts(page);
    const told = (text) => eventually(() => page.evaluate((text) => window.toastsShown.some((t) => t.text === text), text),
      'a toast tells ' + JSON.stringify(text));
    const web = row(page, 'web');
    const status = web.locator('.status');
    await textBecomes(status, 'running');
    if (!(await status.evaluate((e) => e.classList.contains('running')))) fail('running is not shown green');
    await web.getByRole('button', { name: 'Stop', exact: true }).click();
    await textBecomes(status, 'stopped', 'Stop makes it stopped');
    if (!(await status.evaluate((e) => e.classList.contains('stopped')))) fail('stopped is not shown amber');
    await told('web stopped.');
    await web.getByRole('button', { name: 'Start', exact: true }).click();
    await textBecomes(status, 'running', 'Start makes it running');
    await told('web started.');
  },

  // The package's own page shows its status and starts and stops it.
  async 'package-state'({ page, base }) {
    await page.goto(base + '/#package/web/manifest');
    const status = page.locator('#package-status');
    await textBecomes(status, 'running');
    await page.locator('#package-state').getByRole('button', { name: 'Stop', exact: true }).click();
    await textBecomes(status, 'stopped', 'Stop on the package page makes it stopped');
    await page.locator('#package-state').getByRole('button', { name: 'Start', exact: true }).click();
    await textBecomes(status, 'running', 'Start on the package page makes it running');
  },

  // When the daemon cannot be reached the list and a package's page say so,
  // in the page's words, not the browser's, with what was asked and when it
  // is asked again, and show neither a package running nor a control that
  // would act on one, on a desktop and on a phone.
  async unreachable({ page, base, problems }) {
    const found = [];
    const away = (r) => r.abort('connectionrefused');
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 });
      for (const [hash, told] of [['#packages', '#packages-error'], ['#package/web/manifest', '#package-state .failure']]) {
        await page.unroute('**/api/**', away);
        await page.goto(base + '/' + hash);
        await textBecomes(page.locator('.status.running').filter({ visible: true }), 'running');
        await page.route('**/api/**', away);
        await eventually(async () => ((await page.locator(told).filter({ visible: true }).first().textContent({ timeout: 1000 })) || '')
          .startsWith('The daemon cannot be reached'), hash + ' at ' + width + ' px says the daemon cannot be reached');
        const where = hash + ' at ' + width + ' px';
        const text = await page.locator(told).filter({ visible: true }).first().textContent();
        if (!/did not answer the request for the package list at .*\. The page asks again at [^.]+\.$/.test(text) ||
          text.includes('Failed to fetch')) {
          found.push(where + ' reads ' + JSON.stringify(text));
        }
        if (await page.locator('.status.running').filter({ visible: true }).count()) found.push(where + ' shows a package running');
        const live = await page.getByRole('button', { name: /^(Start|Stop|Restart|Uninstall)$/ }).filter({ visible: true })
          .allTextContents();
        if (live.length) found.push(where + ' offers ' + JSON.stringify(live));
      }
    }
    if (found.length) fail(found.join('; '));
    forgiveFailedLoads(problems);
  },

  // During a version switch asked for on a package's page, its status bar
  // tells the switch's phase as the list does, and the daemon's status once
  // the switch is over. The registry's versions and the switch are stood in
  // for, and the page's clock stands still, so only the switch itself can
  // bring its phase to the bar. The clock is the whole browser's from here
  // on: this check runs last.
  async 'status-follows-switch'({ page, base }) {
    // No update until the switch.
    let phase = '';
    await standInWebVersions(page);
    await page.route('**/api/packages/web/update', (r) => r.fulfill(json({ ok: true })));
    await page.route('**/api/packages/web/update-status', (r) => r.fulfill(json({
      phase, error: phase === 'error' ? 'stood in for' : '', target_version: '2.0',
    })));
    await page.clock.install();
    await page.goto(base + '/#package/web/versions');
    await page.clock.pauseAt(Date.now() + 1000);
    const status = page.locator('#package-status');
    await textBecomes(status, 'running');
    phase = 'downloading';
    await page.locator('#package-content tbody tr', { hasText: '2.0' }).getByRole('button', { name: 'Switch' }).click();
    await textBecomes(page.locator('#update-progress'), 'web 2.0: downloading…');
    await textBecomes(status, 'downloading', 'the status bar tells the phase of the switch');
    phase = 'error';
    await page.clock.runFor(1000);
    await textBecomes(page.locator('#update-progress'), 'web 2.0 failed: stood in for');
    await textBecomes(status, 'running', 'the status bar tells the daemon\'s status once the switch is over');
  },

  // The summary bar keeps its height when its values come, so the view
  // below it does not jump, on a desktop and on a phone. The daemon's answer
  // is held until the page has been measured without it, and stood in for
  // by one of a device with a long configuration name and version.
  async 'summary-keeps-its-place'({ page, base }) {
    const self = {
      arch: 'aarch64-linux', config_name: 'assembly-line-4-terminal-west', cpu: 'aarch64', os: 'linux',
      registry_url: 'https://registry.example.com', uptime_seconds: 90, version: '1.4.0-rc.2+20261217',
    };
    const found = [];
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 });
      let release = null;
      let answer = null;
      const held = new Promise((resolve) => { release = resolve; });
      const asked = new Promise((resolve) => { answer = resolve; });
      await page.route('**/api/self', async (r) => {
        answer();
        await held;
        await r.fulfill({ contentType: 'application/json', body: JSON.stringify(self) });
      });
      // A load of its own: the page would otherwise only change its view.
      await page.goto('about:blank');
      await page.goto(base + '/#packages');
      await page.locator('#packages-table tbody tr, #packages-empty').filter({ visible: true }).first().waitFor();
      await asked;
      const top = () => page.evaluate(() => document.querySelector('#tabs').getBoundingClientRect().top);
      const before = await top();
      release();
      await textBecomes(page.locator('#summary-version'), self.version, 'the summary bar is filled');
      const after = await top();
      if (Math.abs(after - before) > 0.5) found.push('at ' + width + ' px the view moved by ' + (after - before) + ' px');
      await page.unroute('**/api/self');
    }
    if (found.length) fail(found.join('; '));
  },

  // Connect turns into Disconnect once connected, and disconnects.
  async 'vnc-disconnect'({ page, base }) {
    await page.goto(base + '/#package/web/vnc');
    await connectVnc(page);
    await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await textBecomes(page.locator('#vnc-status'), 'disconnected', 'Disconnect ends the connection');
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
  },

  // The daemon's settings say when a saved value takes effect.
  async 'settings-say-when'({ page, base }) {
    await page.goto(base + '/#self');
    await textBecomes(page.locator('tr[data-field="registry_url"] .applies'), 'It applies at once.');
    await textBecomes(page.locator('tr[data-field="web_port"] .applies'), 'It applies at the next start of the daemon.');
  },

  // "web" is no framework application: its log view says so once and then
  // only asks whether it has come onto the bus.
  async 'log-not-on-bus-once'({ page, base, problems }) {
    const asked = { info: 0, sessions: 0 };
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (path === '/api/packages/web/log/info') asked.info += 1;
      if (path === '/api/packages/web/sessions') asked.sessions += 1;
    });
    await page.goto(base + '/#package/web/logs');
    await eventually(async () => ((await page.locator('#package-content .not-on-bus').textContent()) || '')
      .startsWith('This program does not speak the bus'), 'the view says the program is not on the bus');
    await eventually(() => asked.sessions >= 3, 'the view goes on asking whether the package is there');
    if (asked.info !== 1) fail('the log was asked for ' + asked.info + ' times');
    forgiveFailedLoads(problems);
  },

  // Sessions newest first, reached with the keyboard; a stop without a log
  // position opens no log slice.
  async 'sessions-order-and-keys'({ page, base }) {
    const sessions = [
      { is_start: true, timestamp: 1000, pid: 41, reason: 'started', log_line: 12 },
      { is_start: false, timestamp: 1060, pid: 41, reason: 'crash: SIGSEGV', log_line: 0 },
      { is_start: true, timestamp: 1070, pid: 42, reason: 'restarted', log_line: 30 },
    ];
    const onStopRow = () => {
      const row = document.activeElement;
      return row !== null && row.tagName === 'TR' && row.textContent.includes('crash: SIGSEGV');
    };
    let polls = 0;
    await page.route('**/api/packages/web/sessions', (r) => {
      polls += 1;
      return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ discovered: true, sessions }) });
    });
    await page.goto(base + '/#package/web/sessions');
    const rows = page.locator('#package-content tbody tr');
    await eventually(async () => (await rows.count()) === 3, 'the three sessions are listed');
    const pids = await rows.evaluateAll((all) => all.map((r) => r.children[2].textContent + ' ' + r.children[0].textContent));
    if (JSON.stringify(pids) !== JSON.stringify(['42 start', '41 stop', '41 start'])) fail('sessions listed as ' + JSON.stringify(pids));
    await page.keyboard.press('Tab');
    await eventually(async () => {
      await page.keyboard.press('Tab');
      return page.evaluate(onStopRow);
    }, 'Tab reaches the stop row');
    // The table is polled and drawn anew: the focus stays on the same row.
    const before = polls;
    await eventually(async () => polls > before + 1, 'the sessions are polled again');
    const kept = await page.evaluate(onStopRow);
    if (!kept) fail('a poll of the sessions took the focus away from the stop row');
    await page.keyboard.press('Enter');
    await textBecomes(page.locator('#package-content .panel > .muted').last(), 'No log position was recorded for this event.');
    if (await page.locator('#package-content .panel', { hasText: 'Log lines' }).count()) fail('a log slice was opened');
  },

  // A package name that is markup is shown as text, in the list and in the
  // package's own view, and no element comes of it.
  async 'name-as-text'({ page, base }) {
    await page.goto(base + '/#packages');
    const evil = row(page, EVIL_NAME);
    await evil.waitFor();
    await textBecomes(evil.locator('a.package-link'), EVIL_NAME);
    if (await imgCount(page)) fail('an img element exists in the list');
    await evil.locator('a.package-link').click();
    await textBecomes(page.locator('#package-title'), EVIL_NAME);
    await eventually(async () => ((await page.locator('#manifest').textContent()) || '').includes('"name": "' + EVIL_NAME + '"'),
      'the manifest shows the name');
    if (await imgCount(page)) fail('an img element exists in the package view');
  },

  async screenshot({ page, base, artifacts }) {
    await page.goto(base + '/#packages');
    await row(page, 'web').waitFor();
    await textBecomes(row(page, 'web').locator('.status'), 'running');
    await page.screenshot({ path: join(artifacts, 'dashboard-packages.png'), fullPage: true });
  },

  async console({ page, base }) {
    await page.goto(base + '/#console');
    await textBecomes(page.locator('#console-state'), 'connected', 'the terminal connects');
    await page.locator('#terminal .xterm-rows').waitFor();
    const rows = terminalRows(page);
    const { show: rowsShow, told } = rows;
    // A person types once the shell shows its prompt.
    await eventually(() => rowsShow((t) => t.endsWith('$') || t.endsWith('#')), 'the shell prompt').catch(told);
    await page.locator('#terminal').click();
    await page.keyboard.type('echo hi');
    await page.keyboard.press('Enter');
    await eventually(() => rowsShow((t) => t === 'hi'), '"hi" on a row of the terminal').catch(told);
  },

  // On a phone, whose keyboard has no Ctrl, Esc, Tab or arrows, the row of
  // keys above the terminal sends what a keyboard would: Ctrl then c
  // interrupts a running command, Ctrl then d ends the input of one, and
  // Esc, Tab and an arrow reach the program as their bytes.
  async 'console-keys-on-a-phone'({ page, base }) {
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto(base + '/#console');
    await textBecomes(page.locator('#console-state'), 'connected', 'the terminal connects');
    const rows = terminalRows(page);
    const { show: rowsShow, told } = rows;
    await eventually(() => rowsShow((t) => t.endsWith('$') || t.endsWith('#')), 'the shell prompt').catch(told);
    // The shell waits at a fresh prompt: the last row is the prompt alone.
    const prompted = async () => {
      await rowsShow(() => false);
      const last = rows.shown.filter(Boolean).at(-1);
      return last === '$' || last === '#';
    };
    const keys = page.getByRole('toolbar', { name: 'Terminal keys' });
    const key = (name) => keys.getByRole('button', { name, exact: true });
    for (const name of ['Esc', 'Tab', 'Ctrl', 'Left', 'Up', 'Down', 'Right']) {
      const box = await key(name).boundingBox({ timeout: 5000 }).catch(() => null);
      if (!box || box.x < 0 || box.x + box.width > 390) fail('the ' + name + ' key is not shown whole: ' + JSON.stringify(box));
    }
    const ctrl = key('Ctrl');
    await page.locator('#terminal').click();
    await page.keyboard.type('echo began-$((6*7)); sleep 100');
    await page.keyboard.press('Enter');
    await eventually(() => rowsShow((t) => t === 'began-42'), 'the command runs').catch(told);
    await ctrl.click();
    if ((await ctrl.getAttribute('aria-pressed')) !== 'true') fail('Ctrl is not shown held');
    await page.keyboard.type('c');
    if ((await ctrl.getAttribute('aria-pressed')) !== 'false') fail('Ctrl is still held after one key');
    await eventually(prompted, 'Ctrl then c interrupts sleep 100 and the shell prompts again').catch(told);
    await page.keyboard.type('echo after-$((6*7))');
    await page.keyboard.press('Enter');
    await eventually(() => rowsShow((t) => t === 'after-42'), 'the shell runs the next command').catch(told);
    // cat -vT shows each byte it reads: Esc, Tab and Left as ^[, ^I and ^[[D.
    await eventually(prompted, 'the shell prompts again').catch(told);
    await page.keyboard.type('cat -vT');
    await page.keyboard.press('Enter');
    for (const name of ['Esc', 'Tab', 'Left']) await key(name).click();
    await page.keyboard.press('Enter');
    await eventually(() => rowsShow((t) => t === '^[^I^[[D'), 'cat reads the bytes of Esc, Tab and Left').catch(told);
    await ctrl.click();
    await page.keyboard.type('d');
    await eventually(prompted, 'Ctrl then d ends the input of cat').catch(told);
    await page.keyboard.type('echo ended-$((6*7))');
    await page.keyboard.press('Enter');
    await eventually(() => rowsShow((t) => t === 'ended-42'), 'the shell runs the next command').catch(told);
  },

  async vnc({ page, base }) {
    await page.goto(base + '/#package/web/vnc');
    await connectVnc(page);
    // Leaving the sub-tab closes the connection.
    await page.locator('#subtabs a', { hasText: 'Manifest' }).click();
    await page.locator('#manifest').waitFor();
  },

  // Under the central server's proxy prefix: REST calls and the VNC socket
  // go through the prefix; static files and the terminal socket do not.
  async 'proxy-prefix'({ page, base }) {
    const prefix = '/api/clients/device-1/proxy';
    const proxy = await startProxy(base, prefix);
    try {
      await page.goto(proxy.url + prefix + '/');
      await row(page, 'web').waitFor();
      await page.goto(proxy.url + prefix + '/#package/web/vnc');
      await connectVnc(page);
      await page.goto(proxy.url + prefix + '/#console');
      await textBecomes(page.locator('#console-state'), 'connected', 'the terminal connects');
      const seen = proxy.seen;
      for (const path of [prefix + '/api/packages', prefix + '/api/vnc/ws', '/static/novnc/core/rfb.js',
        '/static/xterm/xterm.mjs', '/api/console/ws']) {
        if (!seen.includes(path)) fail('the proxy was not asked for ' + path + '; it saw ' + JSON.stringify(seen));
      }
      for (const path of ['/api/packages', '/api/vnc/ws', prefix + '/static/xterm/xterm.mjs', prefix + '/api/console/ws']) {
        if (seen.includes(path)) fail('the proxy was asked for ' + path);
      }
    } finally {
      proxy.close();
    }
  },
};

await runSuite(checks);
