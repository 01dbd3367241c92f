// The dashboard's Self view on a daemon that runs from a copy of its own and
// whose registry offers a newer build of it. See browser_harness.mjs for the
// output.
import { eventually, fail, forgiveFailedLoads, runSuite, textBecomes } from './browser_harness.mjs';

const checks = {
  // The failure record of an earlier update is shown on the view.
  async 'self-update-failure'({ page, base }) {
    await page.goto(base + '/#self');
    await textBecomes(page.locator('#self-update-failure'), 'self-update 0.0.0 -> 1.0.0 failed: as the test wrote it',
      'the view shows the failed update');
  },

  // Update now ends on the page, loaded again from the restarted daemon,
  // telling the version it runs.
  async 'self-update'({ page, base, problems }) {
    await page.goto(base + '/#self');
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await eventually(async () => ((await page.locator('#self-check').textContent()) || '').includes('Latest2.0.0'),
      'the check finds 2.0.0');
    // The page asks before it updates; this check says yes.
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Update now' }).click();
    await textBecomes(page.locator('#self-updated'), 'The daemon started again and runs version 0.0.0.',
      'the reloaded page tells the version');
    if ((await page.title()) !== 'rurarEzivud') fail('the page ended as ' + JSON.stringify(await page.title()));
    await page.locator('#self-info dl').waitFor();
    // The build came up: the record of the earlier failure is gone.
    if (await page.locator('#self-update-failure').isVisible()) fail('the earlier failure is still shown');
    // The page asked while the daemon was away.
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
