// The dashboard of a daemon alone on the bus, as on a device where nothing
// else runs: the package "plain" (a program that does not speak the bus) is
// installed and running, and the registry answers 404 {"error": "no such
// package"} to every listing. See browser_harness.mjs for the output.
import {
  eventually, fail, getJson, forgiveFailedLoads, PATIENCE, recordToasts, runSuite, textBecomes, viewsReadWell,
} from './browser_harness.mjs';
import { SUBVIEW_READY } from './subviews.mjs';

const NOT_ON_BUS = 'This program does not speak the bus (or has not joined it yet), so it has no sessions, crashes, ' +
  'log, settings or database here: what it writes goes where the daemon\'s own output goes, the terminal of make run or the ' +
  'service manager\'s log.';
const NOT_LISTED = 'the registry answered 404: no such package';
const WIDTHS = [390, 1280];

const plainRow = (page) => page.locator('#packages-table tbody tr[data-package="plain"]');

// A URL as a registry's failure holds one, with no place to break a line
// in its last 40 characters.
const LONG_URL = 'https://registry.example.com:8443/api/packages/web/main/1.4.0/x86_64_linux/artifact?token=0123456789abcdef0123';

// The current value of one of the daemon's settings, asked over REST.
async function setting(base, name) {
  const fields = (await getJson(base, '/api/self/config')).fields || [];
  return String((fields.find((f) => f.name === name) || {}).current_value ?? '');
}

// Sets one of the daemon's settings over REST.
async function setSetting(base, name, value) {
  const r = await fetch(base + '/api/self/config', { method: 'POST', body: JSON.stringify({ name, value }) });
  if (!r.ok) fail('setting ' + name + ': HTTP ' + r.status);
}

// The elements of `selector` whose text a person cannot read whole: it runs
// past the element's box or past the window.
async function cutShort(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    for (const e of document.querySelectorAll(selector)) {
      if (!e.checkVisibility()) continue;
      const r = e.getBoundingClientRect();
      const what = (e.textContent || '').trim().slice(0, 40);
      if (r.left < 0 || r.right > window.innerWidth + 0.5) out.push(what + ' lies at ' + Math.round(r.left) + '..' + Math.round(r.right));
      if (e.scrollWidth > e.clientWidth + 1) out.push(what + ' is ' + e.scrollWidth + ' px wide in a ' + e.clientWidth + ' px box');
    }
    return out;
  }, selector);
}

// What of the elements of `selector` a person cannot see whole without
// scrolling sideways: each lies within the window and within every box
// around it that scrolls, and no such box scrolls sideways.
async function offScreen(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    const width = window.innerWidth;
    for (const e of document.querySelectorAll(selector)) {
      if (!e.checkVisibility()) continue;
      const r = e.getBoundingClientRect();
      const what = (e.getAttribute('aria-label') || e.textContent || e.tagName).trim().slice(0, 40);
      if (r.left < 0 || r.right > width + 0.5) out.push(what + ' lies at ' + Math.round(r.left) + '..' + Math.round(r.right));
      for (let box = e.parentElement; box; box = box.parentElement) {
        if (box.scrollWidth > box.clientWidth + 1 && getComputedStyle(box).overflowX !== 'visible') {
          out.push(what + ' is in a box that scrolls sideways (' + box.scrollWidth + ' in ' + box.clientWidth + ' px)');
        }
      }
    }
    return out;
  }, selector);
}

// Words of the settings' descriptions that are broken over two lines.
async function brokenWords(page) {
  return page.evaluate(() => {
    const out = [];
    for (const cell of document.querySelectorAll('#self-config td.description')) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.textContent.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) out.push(m[0]);
        }
      }
    }
    return out;
  });
}

// Runs `body` with the daemon's registry_url set to `url`, and sets it back.
async function withRegistryUrl(base, url, body) {
  const before = await setting(base, 'registry_url');
  await setSetting(base, 'registry_url', url);
  try {
    await body();
  } finally {
    await setSetting(base, 'registry_url', before);
  }
}

// The words (runs of letters and digits) of the visible text of `selector`
// that are broken over two lines; preformatted text and log lines aside.
async function wordsBroken(page, selector) {
  return page.evaluate((selector) => {
    const out = [];
    for (const root of document.querySelectorAll(selector)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const parent = node.parentElement;
        if (!parent || parent.closest('pre, .log-line, .xterm') || !parent.checkVisibility()) continue;
        for (const m of node.textContent.matchAll(/[\p{L}\p{N}]+/gu)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) out.push(m[0]);
        }
      }
    }
    return out;
  }, selector);
}

// The links and buttons a finger taps in the page as shown that are smaller
// than 44 by 44 px; a link inside a sentence is read as part of it.
async function smallTargets(page) {
  return page.evaluate(() => {
    const out = [];
    for (const e of document.querySelectorAll('a[href], button, [role=button]')) {
      if (!e.checkVisibility()) continue;
      const inSentence = e.tagName === 'A' && [...e.parentElement.childNodes]
        .some((n) => n !== e && n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      if (inSentence) continue;
      const r = e.getBoundingClientRect();
      if (r.width < 44 || r.height < 44) {
        out.push(JSON.stringify((e.getAttribute('aria-label') || e.textContent).trim().slice(0, 30)) + ' ' +
          Math.round(r.width) + 'x' + Math.round(r.height));
      }
    }
    return out;
  });
}

const PLACEHOLDER = 'https://registry.example.invalid';

const checks = {
  // The Self view leads to the daemon's own log, naming the file it goes
  // to; its sessions and crashes open too.
  async 'own-log'({ page, base, problems }) {
    await page.goto(base + '/#self');
    await eventually(async () => ((await page.locator('#self-log-file').textContent()) || '') === ' (/tmp/rurarezivud/app.log)',
      'the link names the file the log goes to');
    await page.locator('#self-log').click();
    await eventually(() => page.locator('#log-lines .log-line').count(), 'the daemon\'s log lines are shown');
    await textBecomes(page.locator('#package-state'), 'the daemon itself');
    // It is no installed package: no manifest, launch arguments or versions
    // of one are offered, and a link to one of them opens its log.
    const offered = async () => (await page.locator('#subtabs a').filter({ visible: true }).allTextContents()).join(',');
    await eventually(async () => (await offered()) === 'Sessions,Crashes,Logs,Config',
      'the daemon\'s page offers the views that apply to it');
    const app = await setting(base, 'app_name');
    await page.goto(base + '/#package/' + encodeURIComponent(app) + '/manifest');
    await page.waitForURL(/\/logs$/);
    await eventually(() => page.locator('#log-lines .log-line').count(), 'the daemon\'s log lines are shown');
    await page.locator('#subtabs a', { hasText: 'Sessions' }).click();
    await eventually(async () => (await page.locator('#package-content tbody tr td').first().textContent()) === 'start',
      'the daemon\'s session is listed');
    await page.locator('#subtabs a', { hasText: 'Crashes' }).click();
    await textBecomes(page.locator('#package-content tbody tr td'), 'No crashes recorded.');
    if (await page.locator('.not-on-bus').filter({ visible: true }).count()) fail('the daemon is told not to be on the bus');
    // The manifest asked for on the way is not there.
    forgiveFailedLoads(problems);
  },

  // Update now without a check, with nothing published: it says so and
  // asks nothing; the check tells what the registry answered.
  async 'nothing-to-update'({ page, base }) {
    await page.goto(base + '/#self');
    await page.getByRole('button', { name: 'Update now' }).click();
    await textBecomes(page.locator('#self-update-state'), 'There is nothing to update to: ' + NOT_LISTED + '.');
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await textBecomes(page.locator('#self-check .failure'), NOT_LISTED);

    // With the registry out of reach nothing was checked: it says so and
    // names the registry's address.
    const registry = await setting(base, 'registry_url');
    const unreachable = 'http://127.0.0.1:9';
    await setSetting(base, 'registry_url', unreachable);
    try {
      await page.goto(base + '/#self');
      await page.getByRole('button', { name: 'Update now' }).click();
      const told = page.locator('#self-update-state');
      await eventually(async () => (await told.textContent()).startsWith(
        "Couldn't reach registry at " + unreachable + ', so there was no check for updates'),
      'Update now tells that the registry could not be reached');
      if ((await told.textContent()).includes('nothing to update')) fail('an unreachable registry is told as nothing to update');
      // A check that could not ask says nothing of what is available.
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await eventually(async () => ((await page.locator('#self-check .failure').textContent({ timeout: 1000 })) || '')
        .toLowerCase().startsWith("couldn't reach registry"), 'the check tells that the registry could not be reached');
      const said = await page.locator('#self-check dt').allTextContents();
      if (said.includes('Available') || said.includes('Latest')) fail('a check that could not ask tells ' + JSON.stringify(said));
    } finally {
      await setSetting(base, 'registry_url', registry);
    }
  },

  // The Versions view of a package the registry does not list says what
  // the registry answered.
  async 'registry-answer-told'({ page, base, problems }) {
    await page.goto(base + '/#package/plain/versions');
    await textBecomes(page.locator('#package-content .failure'), NOT_LISTED);
    forgiveFailedLoads(problems);
  },

  // A program that does not speak the bus: each view says so in one
  // sentence, once, while its header says it runs; Start says it runs
  // already and asks the daemon nothing.
  async 'plain-program'({ page, base, problems }) {
    const started = [];
    page.on('request', (r) => { if (r.method() === 'POST') started.push(new URL(r.url()).pathname); });
    for (const sub of ['logs', 'sessions', 'crashes', 'config', 'db']) {
      await page.goto(base + '/#package/plain/' + sub);
      await textBecomes(page.locator('#package-status'), 'running');
      const told = page.locator('#package-content .not-on-bus').filter({ visible: true });
      await textBecomes(told, NOT_ON_BUS, 'the ' + sub + ' view tells the program is not on the bus');
      const text = await page.locator('#package-content').innerText();
      if (text.split('does not speak the bus').length !== 2) fail('the ' + sub + ' view reads ' + JSON.stringify(text));
      // Nothing but the sentence: no empty box under it.
      const shown = await page.locator('#package-content > *, #package-content > * > *').filter({ visible: true })
        .evaluateAll((all) => all.filter((e) => e.innerText.trim() === '').map((e) => e.tagName + '#' + e.id + '.' + e.className));
      if (shown.length) fail('the ' + sub + ' view shows empty boxes: ' + JSON.stringify(shown));
      if (/discovered/.test(text)) fail('the ' + sub + ' view still says "discovered": ' + JSON.stringify(text));
    }
    await recordToasts(page);
    await page.locator('#package-state').getByRole('button', { name: 'Start', exact: true }).click();
    await eventually(() => page.evaluate(() => window.toastsShown.some((t) => t.text === 'plain is already running.')),
      'Start says the program runs already');
    if (started.length) fail('Start asked the daemon: ' + JSON.stringify(started));
    forgiveFailedLoads(problems);
  },

  // Every control of the package list, of the package page and of the
  // settings is seen whole without scrolling sideways, on a phone and on a
  // desktop; a URL and a path read whole in their fields, and no word of a
  // description is broken.
  async 'controls-on-a-phone'({ page, base }) {
    const found = [];
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(base + '/#packages');
      await textBecomes(plainRow(page).locator('.status'), 'running');
      for (const p of await offScreen(page, '#packages-table tbody tr[data-package="plain"] button, ' +
        '#packages-table tbody tr[data-package="plain"] td')) found.push(width + ' px, package list: ' + p);
      await page.goto(base + '/#package/plain/manifest');
      await page.locator('#package-state').getByRole('button', { name: 'Uninstall' }).waitFor();
      for (const p of await offScreen(page, '#package-state button')) found.push(width + ' px, package page: ' + p);
      await page.goto(base + '/#self');
      await page.locator('#self-config tr[data-field="registry_url"] input').waitFor();
      for (const p of await offScreen(page, '#self-config input, #self-config button, #self-config td.description')) {
        found.push(width + ' px, settings: ' + p);
      }
      for (const field of ['registry_url', 'log_dir', 'bootstrap_package_list_path']) {
        const input = page.locator('#self-config tr[data-field="' + field + '"] input');
        await input.fill(field === 'registry_url' ? 'https://registry.example.com:8443/packages' : '/mnt/nand_disk_ext/rurarezivud/');
        const [seen, all] = await input.evaluate((e) => [e.clientWidth, e.scrollWidth]);
        if (all > seen) found.push(width + ' px, settings: the ' + field + ' field shows ' + seen + ' of ' + all + ' px');
      }
      const broken = await brokenWords(page);
      if (broken.length) found.push(width + ' px, settings: words broken over two lines: ' + JSON.stringify(broken));
    }
    if (found.length) fail(found.join('; '));
  },

  // After Save the Registry line shows the new value at once, without a
  // reload, and the toast keeps clear of the Save button.
  async 'settings-save'({ page, base }) {
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(base + '/#self');
      await page.evaluate(() => { window.sameLoad = true; });
      const row = page.locator('#self-config tr[data-field="registry_url"]');
      const input = row.locator('input');
      await input.waitFor();
      const registry = page.locator('#self-info dd').nth(4);
      const before = await registry.textContent();
      const changed = before + '/' + width;
      await recordToasts(page);
      await input.fill(changed);
      const save = row.getByRole('button', { name: 'Save' });
      await save.scrollIntoViewIfNeeded();
      const box = await save.boundingBox();
      await save.click();
      await textBecomes(registry, changed, 'the Registry line shows the saved value at ' + width + ' px');
      if (!(await page.evaluate(() => window.sameLoad))) fail('the page was loaded again');
      const toasts = await eventually(async () => {
        const shown = await page.evaluate(() => window.toastsShown);
        return shown.length ? shown : false;
      }, 'a toast tells the save');
      for (const { text, rect: [left, top, right, bottom] } of toasts) {
        if (left < box.x + box.width && right > box.x && top < box.y + box.height && bottom > box.y) {
          fail('at ' + width + ' px the toast "' + text + '" covers the Save button');
        }
      }
      // As it was, for the next width.
      await input.fill(before);
      await row.getByRole('button', { name: 'Save' }).click();
      await textBecomes(registry, before);
    }
  },

  // What a person types into one setting while the table is read again
  // after the save of another stays in its field, with the focus: the read
  // is held until the typing is done.
  async 'settings-typing-kept'({ page, base }) {
    let holding = false;
    let asked;
    const reloadAsked = new Promise((resolve) => { asked = resolve; });
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/self/config', async (route) => {
      if (holding && route.request().method() === 'GET') {
        holding = false;
        asked();
        await released;
      }
      await route.continue();
    });
    await page.goto(base + '/#self');
    const saved = page.locator('#self-config tr[data-field="registry_url"]');
    await saved.locator('input').waitFor();
    const field = await page.locator('#self-config tr[data-field]:not([data-field="registry_url"])').first()
      .getAttribute('data-field');
    const other = page.locator('#self-config tr[data-field="' + field + '"]');
    holding = true;
    await saved.getByRole('button', { name: 'Save' }).click();
    await reloadAsked;
    const typed = 'typed while the table was read';
    const input = other.locator('input');
    await input.fill(typed);
    await input.press('ArrowLeft');
    const row = await other.elementHandle();
    release();
    await eventually(() => row.evaluate((e) => !e.isConnected), 'the table is read again after the save');
    const now = await input.evaluate((e) => ({ value: e.value, focused: e === document.activeElement, caret: e.selectionStart }));
    if (now.value !== typed) fail('what was typed into ' + field + ' is gone: it shows ' + JSON.stringify(now.value));
    if (!now.focused) fail(field + ' lost the focus when the table was read again');
    if (now.caret !== typed.length - 1) fail('the caret in ' + field + ' moved to ' + now.caret);
  },

  // A VNC connection that the daemon cannot carry on to a server tells the
  // port it dialled, the one of vnc_local_port (no server listens there).
  async 'vnc-hint-port'({ page, base, problems }) {
    const port = await setting(base, 'vnc_local_port');
    if (!/^[0-9]+$/.test(port)) fail('vnc_local_port is ' + JSON.stringify(port));
    await page.goto(base + '/#package/plain/vnc');
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await textBecomes(page.locator('#vnc-hint'), 'The connection ended unexpectedly: is a VNC server listening on port ' +
      port + ' of the device (the setting vnc_local_port)?', 'the hint names the port');
    // The VNC client's own note of the failed connection.
    problems.splice(0, problems.length, ...problems.filter((p) => !p.startsWith('console error: Failed when connecting')));
  },

  // A long URL in a failure reads whole on a phone: in the Registry view's
  // lists, its progress line and the package list's failure notices. The
  // daemon's answers are stood in for.
  async 'long-failures-wrap'({ page, base, problems }) {
    const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
    const why = 'fetch_install: couldn\'t reach the registry at ' + LONG_URL;
    let listing = json({ error: why }, 502);
    await page.route('**/api/registry/packages', (r) => r.fulfill(listing));
    await page.route('**/api/registry/packages/web/channels', (r) => r.fulfill(json({ channels: ['main'] })));
    await page.route('**/api/registry/packages/web/main', (r) => r.fulfill(json({ versions: [{ version: '1.4.0', arch: 'x86_64_linux' }] })));
    await page.route('**/api/packages/web/update', (r) => r.fulfill(json({ ok: true })));
    await page.route('**/api/packages/web/update-status', (r) => r.fulfill(json({ phase: 'error', error: why, target_version: '1.4.0' })));
    const found = [];
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      listing = json({ error: why }, 502);
      await page.goto(base + '/#registry');
      await textBecomes(page.locator('#registry-packages li.failure'), why);
      for (const p of await cutShort(page, '#registry-packages li.failure')) found.push(width + ' px, registry: ' + p);
      listing = json({ packages: [{ name: 'web' }] });
      await page.reload();
      await page.locator('#registry-packages li', { hasText: 'web' }).click();
      await page.locator('#registry-channels li', { hasText: 'main' }).click();
      await page.locator('#registry-versions tbody tr').getByRole('button', { name: 'Install' }).click();
      await eventually(async () => ((await page.locator('#registry-progress').textContent()) || '').endsWith(LONG_URL),
        'the Registry view tells the failure');
      for (const p of await cutShort(page, '#registry-progress')) found.push(width + ' px, registry progress: ' + p);
      await page.evaluate(() => { location.hash = '#packages'; });
      const notice = page.locator('#packages-updates .update-notice');
      await eventually(async () => ((await notice.textContent()) || '').includes(LONG_URL), 'the package list tells the failure');
      for (const p of await cutShort(page, '#packages-updates .update-notice')) found.push(width + ' px, package list: ' + p);
    }
    if (found.length) fail(found.join('; '));
    forgiveFailedLoads(problems);
  },

  // The first screen of a device: nothing installed (stood in for) and the
  // registry's address the build's placeholder. The package list and the
  // Registry view say so, name the setting and lead to it; the Registry view
  // does so for a registry out of reach too; on a phone and on a desktop.
  async 'first-screen-leads-to-the-registry-setting'({ page, base, problems }) {
    await page.route('**/api/packages', (r) => r.fulfill({ contentType: 'application/json', body: '{"body":[],"ok":true}' }));
    const leads = async (where, hint) => {
      await eventually(async () => ((await page.locator(hint).filter({ visible: true }).first().textContent({ timeout: 1000 })) || '')
        .includes('registry_url'), where + ' names the setting registry_url');
      await page.locator(hint).filter({ visible: true }).getByRole('link', { name: /registry_url/ }).click();
      await page.waitForURL(/#self\/registry_url$/);
      await eventually(() => page.evaluate(() => {
        const input = document.activeElement;
        if (!input || !input.closest('tr[data-field="registry_url"]')) return false;
        const r = input.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      }), where + ' leads to the registry_url field, shown and focused');
    };
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 844 });
      await withRegistryUrl(base, PLACEHOLDER, async () => {
        await page.goto(base + '/#packages');
        await page.locator('#packages-empty').waitFor();
        await eventually(async () => ((await page.locator('#packages-start').textContent()) || '').includes('placeholder, ' +
          PLACEHOLDER), 'the empty list at ' + width + ' px says the address is the placeholder');
        await leads('the empty list at ' + width + ' px', '#packages-start .registry-hint');
        await page.goto(base + '/#registry');
        await leads('the Registry view at ' + width + ' px', '#registry-packages .registry-hint');
      });
      await withRegistryUrl(base, 'http://127.0.0.1:9', async () => {
        await page.goto(base + '/#registry');
        await eventually(async () => ((await page.locator('#registry-packages .registry-hint').textContent({ timeout: 1000 })) || '')
          .startsWith('The registry at http://127.0.0.1:9 could not be reached.'), 'an unreachable registry is told');
        await leads('the Registry view of an unreachable registry at ' + width + ' px', '#registry-packages .registry-hint');
      });
    }
    forgiveFailedLoads(problems);
  },

  // A registry that takes its time: the Registry view says at once that it
  // asks, then that it still waits, then shows the answer. The daemon's
  // answer is held until the view has said so.
  async 'registry-wait-told'({ page, base }) {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/registry/packages', async (r) => {
      await held;
      await r.fulfill({ contentType: 'application/json', body: '{"packages":[{"name":"plain"}]}' });
    });
    await page.goto(base + '/#registry');
    const list = page.locator('#registry-packages');
    await textBecomes(list.locator('li'), 'Asking the registry for its packages…', 'the view says at once that it asks');
    await eventually(async () => ((await list.locator('li').first().textContent()) || '')
      .includes('still waiting for the answer, asked at'), 'the view says that it still waits');
    release();
    await textBecomes(list.locator('li'), 'plain', 'the answer is shown');
  },

  // Words stay whole on a phone and on a desktop: the registry's address
  // and the settings' names and defaults break between their parts.
  async 'words-stay-whole'({ page, base }) {
    const found = [];
    await withRegistryUrl(base, PLACEHOLDER, async () => {
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 844 });
        await page.goto(base + '/#self');
        await page.locator('#self-info dl').waitFor();
        await page.locator('#self-config tr[data-field="registry_url"]').waitFor();
        await textBecomes(page.locator('#self-info dd').nth(4), PLACEHOLDER);
        for (const w of await wordsBroken(page, '#self-info, #self-config td.name, #self-config td.default')) {
          found.push(width + ' px: "' + w + '" is broken over two lines');
        }
      }
    });
    if (found.length) fail(found.join('; '));
  },

  // Every link and button a finger taps is at least 44 by 44 px on a phone,
  // in the package list, on a package's page, in the Registry and Self views.
  async 'touch-targets'({ page, base, problems }) {
    await page.setViewportSize({ width: 390, height: 844 });
    const found = [];
    for (const [hash, ready] of [['#packages', '#packages-table tbody tr[data-package="plain"] button'],
      ['#package/plain/manifest', '#package-state button'], ['#registry', '#registry-packages li:not(.waiting)'],
      ['#self', '#self-log']]) {
      await page.goto(base + '/' + hash);
      await page.locator(ready).first().waitFor();
      for (const t of await smallTargets(page)) found.push(hash + ': ' + t);
    }
    if (found.length) fail('smaller than 44x44 px at 390 px: ' + found.join('; '));
    forgiveFailedLoads(problems);
  },

  // Every view of the program that does not speak the bus, of the daemon's
  // own page, the registry that lists nothing and the Self view, on a
  // desktop and on a phone.
  async 'views-read-well'({ page, base, problems }) {
    const app = encodeURIComponent(await setting(base, 'app_name'));
    await viewsReadWell(page, base, [
      ...Object.entries(SUBVIEW_READY).map(([sub, ready]) => ({ hash: '#package/plain/' + sub, ready })),
      { hash: '#package/' + app + '/logs', ready: '#log-lines .log-line' },
      { hash: '#package/' + app + '/sessions', ready: '#package-content tbody tr' },
      { hash: '#registry', ready: '#registry-packages li:not(.waiting)' },
      { hash: '#self', ready: '#self-info dl' },
    ]);
    forgiveFailedLoads(problems);
  },

  // Uninstall on the package page removes the package and ends on the list.
  async 'uninstall-from-page'({ page, base }) {
    await page.goto(base + '/#package/plain/manifest');
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await page.locator('#package-state').getByRole('button', { name: 'Uninstall' }).click();
    await page.waitForURL(/#packages$/, { timeout: PATIENCE });
    await eventually(async () => (await page.locator('#packages-empty').isVisible()), 'the list says no package is installed');
  },
};

await runSuite(checks);
