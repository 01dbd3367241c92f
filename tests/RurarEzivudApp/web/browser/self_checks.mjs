// The dashboard's Self view on a daemon that runs from a copy of its own and
// whose registry offers a newer build of it. See browser_harness.mjs for the
// output.
import { eventually, fail, forgiveFailedLoads, runSuite, textBecomes } from './browser_harness.mjs';

// How long the update from the page may take in all, three times what the
// page waits before it says the daemon is taking long.
const UPDATE_PATIENCE = 6 * 60000;

// Checks for updates until 2.0.0 is found, then clicks Update now and says
// yes when the page asks; the time of the click.
async function updateToTheFoundBuild(page) {
  await page.getByRole('button', { name: 'Check for updates' }).click();
  await eventually(async () => ((await page.locator('#self-check').textContent()) || '').includes('Latest2.0.0'),
    'the check finds 2.0.0');
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => d.accept());
  const clicked = Date.now();
  await page.getByRole('button', { name: 'Update now' }).click();
  return clicked;
}

const checks = {
  // The failure record of an earlier update is shown on the view.
  async 'self-update-failure'({ page, base }) {
    await page.goto(base + '/#self');
    await textBecomes(page.locator('#self-update-failure'), 'self-update 0.0.0 -> 1.0.0 failed: as the test wrote it',
      'the view shows the failed update');
  },

  // Update now ends on the page, loaded again from the restarted daemon,
  // telling the version it runs.
  async 'self-update'({ page, base, problems, note }) {
    await page.goto(base + '/#self');
    const clicked = await updateToTheFoundBuild(page);
    // The page waits for the download, the install and the restart however
    // long they take on a loaded machine, and so does a person, until the
    // page tells how the update ended.
    const outcome = await eventually(async () => {
      const updated = page.locator('#self-updated');
      if (await updated.count()) return ((await updated.textContent()) || '').trim();
      const state = ((await page.locator('#self-update-state').textContent({ timeout: 1000 })) || '').trim();
      return state.startsWith('The update failed') ? state : false;
    }, 'the reloaded page tells the version', UPDATE_PATIENCE);
    if (outcome !== 'The daemon started again and runs version 0.0.0.') fail('the page tells ' + JSON.stringify(outcome));
    note('the page of the restarted daemon came ' + Math.round((Date.now() - clicked) / 1000) + ' s after the click');
    if ((await page.title()) !== 'rurarEzivud') fail('the page ended as ' + JSON.stringify(await page.title()));
    await page.locator('#self-info dl').waitFor();
    // The build came up: the record of the earlier failure is gone.
    if (await page.locator('#self-update-failure').isVisible()) fail('the earlier failure is still shown');
    // The page asked while the daemon was away.
    forgiveFailedLoads(problems);
  },

  // The page waits out a restart that takes longer than its patience, and
  // an answer of the old process after a passing failure is no restart. The
  // daemon's /api/self is stood in for, its uptime telling the process, and
  // the page's clock is moved past its patience. The clock is the whole
  // browser's from here on: this check runs last.
  async 'restart-patience'({ page, base, problems }) {
    let process = 'old';  // what /api/self answers: 'old', 'away' or 'new'
    const answered = { old: 0, away: 0, new: 0 };
    // The old process's uptime follows the page's clock.
    const started = Date.now();
    let skipped = 0;
    const self = { arch: 'x', config_name: '', cpu: 'x', os: 'x', registry_url: '', version: '0.0.0' };
    await page.route('**/api/self', (route) => {
      const now = process;
      answered[now] += 1;
      if (now === 'away') return route.abort('connectionrefused');
      const uptime = now === 'old' ? 1000 + Math.floor((Date.now() - started + skipped) / 1000) : 1;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...self, uptime_seconds: uptime }) });
    });
    await page.route('**/api/self/check-update', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ arch: 'x', available: true, current_version: '0.0.0', latest_version: '2.0.0' }),
    }));
    await page.route('**/api/self/update', (route) => {
      process = 'away';
      return route.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
    });
    await page.clock.install();
    await page.goto(base + '/#self');
    await updateToTheFoundBuild(page);
    const state = page.locator('#self-update-state');
    await eventually(() => answered.away > 0, 'the page asks whether the daemon is back');
    skipped = 130000;
    await page.clock.fastForward(skipped);
    await eventually(async () => ((await state.textContent()) || '').includes('still waiting'),
      'the page tells that the daemon is taking long');
    // The old process answers again after its failure: no reload.
    const old = answered.old;
    process = 'old';
    await eventually(() => answered.old >= old + 3, 'the page asks on');
    if (await page.locator('#self-updated').count()) fail('the page took the old process for the restarted one');
    process = 'new';
    await textBecomes(page.locator('#self-updated'), 'The daemon started again and runs version 0.0.0.',
      'the page of the restarted daemon tells the version');
    forgiveFailedLoads(problems);
  },

  // The Self view leads to the daemon's own log.
  async 'self-log'({ page, base }) {
    await page.goto(base + '/#self');
    await page.locator('#self-log').click();
    await eventually(() => page.locator('#log-lines .log-line').count(), 'the daemon\'s log lines are shown');
  },
};

await runSuite(checks);
