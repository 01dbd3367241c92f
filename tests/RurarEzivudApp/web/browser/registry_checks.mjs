// The dashboard's Registry view against a registry stand-in that offers
// "fresh" 1.0 (a sound artifact) and "broken" 0.1.0 (an artifact whose
// checksum does not match its manifest). See browser_harness.mjs for the
// output.
import { eventually, fail, runSuite, textBecomes, viewsReadWell } from './browser_harness.mjs';

async function openVersions(page, base, name) {
  await page.goto(base + '/#registry');
  await page.locator('#registry-packages li', { hasText: name }).click();
  await page.locator('#registry-channels li', { hasText: 'main' }).click();
  return page.locator('#registry-versions tbody tr').first();
}

const checks = {
  // A failed install is told where it was asked for, in the package list,
  // and with the daemon's reason.
  async 'failed-install-told'({ page, base }) {
    const version = await openVersions(page, base, 'broken');
    // A toast stays for a few seconds only: every one shown is recorded, so
    // that a slow check still finds it.
    await page.evaluate(() => {
      window.toastsShown = [];
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.addedNodes) {
            if (node.classList && node.classList.contains('toast')) window.toastsShown.push(node.textContent);
          }
        }
      }).observe(document.querySelector('#toasts'), { childList: true });
    });
    await version.getByRole('button', { name: 'Install' }).click();
    const progress = page.locator('#registry-progress');
    await textBecomes(progress, 'broken 0.1.0 failed: install: checksum mismatch - refusing to install a corrupt/tampered artifact',
      'the Registry view tells the failure');
    await eventually(() => page.evaluate(() => window.toastsShown.some((text) => text.includes('checksum mismatch'))),
      'a toast tells the failure');
    await page.goto(base + '/#packages');
    const notice = page.locator('#packages-updates .update-notice');
    await eventually(async () => ((await notice.textContent()) || '').includes('broken 0.1.0 failed: install: checksum mismatch'),
      'the package list tells the failure');
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await eventually(async () => (await notice.count()) === 0, 'the failure is dismissed');
  },

  // A failed install script is told with how it ended and its last lines,
  // each on a line of its own, where the install was asked for and in the
  // package list.
  async 'script-failure-told'({ page, base }) {
    const version = await openVersions(page, base, 'tells');
    await version.getByRole('button', { name: 'Install' }).click();
    const reason = 'install: install.sh exited non-zero - rolled back, nothing installed (exit status 3); ' +
      'its last output:\nchecking disk\ndisk check failed';
    const progress = page.locator('#registry-progress');
    await textBecomes(progress, 'tells 1.0 failed: ' + reason, 'the Registry view tells the failure');
    const read = await progress.innerText();
    if (!read.endsWith('its last output:\nchecking disk\ndisk check failed')) fail('the lines read as ' + JSON.stringify(read));
    await page.goto(base + '/#packages');
    const notice = page.locator('#packages-updates .update-notice', { hasText: 'tells 1.0' });
    await eventually(async () => ((await notice.textContent()) || '').includes(reason), 'the package list tells the failure');
  },

  // A double click on Install installs once and ends on the package list
  // with the new package there, never shown down; no confirmation comes up
  // on the way.
  async 'install-then-list'({ page, base }) {
    const version = await openVersions(page, base, 'fresh');
    // Every status the new package's row shows on the way.
    await page.evaluate(() => {
      window.freshStatuses = [];
      new MutationObserver(() => {
        const shown = document.querySelector('#packages-table tr[data-package="fresh"] .status');
        if (shown) window.freshStatuses.push(shown.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // A person's second click of a double click lands where the first did,
    // after the daemon has answered the first and before the install is
    // over: the daemon's answers on its progress wait for that click.
    let clicked = null;
    const secondClick = new Promise((resolve) => { clicked = resolve; });
    await page.route('**/api/packages/fresh/update-status', async (r) => {
      await secondClick;
      await r.continue();
    });
    const install = version.getByRole('button', { name: 'Install' });
    const box = await install.boundingBox();
    await install.click();
    await eventually(() => page.locator('#registry-progress').isVisible(), 'the install is under way');
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    clicked();
    await page.waitForURL(/#packages$/, { timeout: 60000 });
    const status = page.locator('#packages-table tr[data-package="fresh"] .status');
    await textBecomes(status, 'running', 'the installed package is listed running');
    const seen = await page.evaluate(() => window.freshStatuses);
    if (seen.includes('down')) fail('the new package was shown down on the way: ' + JSON.stringify(seen));
  },

  // The version installed is marked as such and not offered for install
  // (after install-then-list); one that is not installed is offered.
  async 'installed-marked'({ page, base }) {
    for (const [name, installed] of [['fresh', true], ['broken', false]]) {
      const version = await openVersions(page, base, name);
      const action = version.locator('td.actions');
      await textBecomes(action, installed ? 'installed' : 'Install', 'the ' + name + ' version is ' +
        (installed ? 'marked installed' : 'offered'));
      const offered = await version.getByRole('button', { name: 'Install' }).count();
      if (offered !== (installed ? 0 : 1)) fail(name + ': ' + offered + ' Install buttons');
    }
  },

  // Another version of a package that is installed is offered as a switch
  // to it, as on the package's Versions view (after install-then-list); the
  // registry's versions of "fresh" are stood in for.
  async 'other-version-is-a-switch'({ page, base }) {
    await page.route('**/api/registry/packages/fresh/main', (r) => r.fulfill({
      contentType: 'application/json', body: JSON.stringify({ versions: [{ version: '0.9', arch: 'x' }, { version: '1.0', arch: 'x' }] }),
    }));
    await openVersions(page, base, 'fresh');
    const older = page.locator('#registry-versions tbody tr', { hasText: '0.9' }).locator('td.actions');
    await textBecomes(older, 'Switch', 'the older version of the installed package is offered as a switch');
    await textBecomes(page.locator('#registry-versions tbody tr', { hasText: '1.0' }).locator('td.actions'), 'installed');
  },

  // The registry's packages and channels are reached with the keyboard.
  async 'registry-keys'({ page, base }) {
    await page.goto(base + '/#registry');
    await page.locator('#registry-packages li', { hasText: 'fresh' }).getByRole('button').focus();
    await page.keyboard.press('Enter');
    await page.locator('#registry-channels li', { hasText: 'main' }).getByRole('button').focus();
    await page.keyboard.press(' ');
    await textBecomes(page.locator('#registry-versions tbody tr td').first(), '1.0', 'the versions are shown');
  },

  async 'registry-reads-well'({ page, base }) {
    await viewsReadWell(page, base, [{
      hash: '#registry',
      ready: '#registry-packages li:not(.waiting)',
      then: async (p) => {
        await p.locator('#registry-packages li', { hasText: 'fresh' }).click();
        await p.locator('#registry-channels li', { hasText: 'main' }).click();
        await p.locator('#registry-versions tbody tr').first().waitFor();
      },
    }]);
  },
};

await runSuite(checks);
