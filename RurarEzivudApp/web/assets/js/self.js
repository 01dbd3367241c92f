// ---- Self ------------------------------------------------------------------

// How long a daemon that updated itself may take to answer again before the
// page says it is taking long; it goes on waiting all the same.
const RESTART_PATIENCE_MS = 120000;
const RESTART_PROBE_MS = 500;
const UPDATED_NOTE = 'rurarezivud-self-updated';

// Waits until the daemon answers as a new process image: with `target` as
// its version, or with an uptime that the process that answered `before` (at
// `beforeAt`, a performance.now() time) cannot report. Its uptime never
// falls below an earlier answer of its own and, but for a second of rounding
// and clock rates, grows with the time passed; an answer of it after a
// passing failure is no restart. Calls `onSlow` once when RESTART_PATIENCE_MS
// have passed; resolves with the new image's /api/self.
async function awaitRestart(before, beforeAt, target, onSlow) {
  const start = performance.now();
  let lastUptime = Number(before.uptime_seconds);
  let toldSlow = false;
  for (;;) {
    const askedAt = performance.now();
    try {
      const s = await api('GET', '/api/self');
      const uptime = Number(s.uptime_seconds);
      const oldByNow = Number(before.uptime_seconds) + Math.floor((askedAt - beforeAt) / 1000) - 1;
      const newVersion = target !== '' && s.version === target && target !== before.version;
      if (newVersion || uptime < lastUptime || uptime < oldByNow) return s;
      lastUptime = uptime;
    } catch {
      // Away while it restarts.
    }
    if (!toldSlow && performance.now() - start >= RESTART_PATIENCE_MS) {
      toldSlow = true;
      onSlow();
    }
    await new Promise((resolve) => setTimeout(resolve, RESTART_PROBE_MS));
  }
}

// The daemon passes a new registry address on at once and reads the VNC
// port at each connection; every other setting it reads when it starts.
function daemonSettingApplies(name) {
  if (name === 'registry_url') return 'applies at once';
  if (name === 'vnc_local_port') return 'applies at the next VNC connection';
  return 'applies at the next start of the daemon';
}

// The daemon's own log, where its start-up and bootstrap failures go, is
// read like a package's, under its application name; the link names the
// file the log goes to, as the daemon's logger tells it.
async function daemonLogLink() {
  const app = await daemonAppName();
  if (!app) return null;
  const file = h('span', { class: 'muted', id: 'self-log-file' });
  api('GET', pkgPath(app) + '/log/info').then(
    (info) => { if (info && info.path) file.textContent = ' (' + String(info.path) + ')'; },
    () => {});
  return h('p', {}, h('a', { id: 'self-log', href: '#package/' + enc(app) + '/logs' }, 'The daemon\'s own log'), file);
}

// `field`, when given, is the setting to show and give the focus once the
// settings are read.
function openSelf(ctx, field) {
  const root = $('#view-self');
  const info = h('div', { id: 'self-info' }, h('p', { class: 'muted' }, 'Loading…'));
  const check = h('div', { id: 'self-check' });
  const state = h('p', { id: 'self-update-state', role: 'status', hidden: true });
  const config = h('div', { id: 'self-config' });
  const logLink = h('div');
  const updated = sessionStorage.getItem(UPDATED_NOTE);
  sessionStorage.removeItem(UPDATED_NOTE);
  const updatedNote = updated ? h('p', { id: 'self-updated', class: 'phase-done', role: 'status' }, updated) : null;
  // The last update whose build did not come up, and what became of it.
  const failure = h('p', { id: 'self-update-failure', class: 'failure', role: 'status', hidden: true });
  let latest = '';
  const checkButton = actionButton('Check for updates', async () => {
    const wait = waitingForRegistry(check, 'Asking the registry for a newer build of the daemon');
    let r;
    try {
      r = await api('POST', '/api/self/check-update');
    } catch (e) {
      check.replaceChildren();
      throw e;
    } finally {
      wait();
    }
    if (!ctx.alive) return;
    latest = r.available ? String(r.latest_version ?? '') : '';
    // A check that failed found nothing out: neither a latest version nor
    // whether one is available.
    check.replaceChildren(h('div', {}, kv([
      ['Current', String(r.current_version ?? '')],
      ...(r.error ? [] : [['Latest', String(r.latest_version ?? '') || '—'], ['Available', r.available ? 'yes' : 'no']]),
    ]), r.error ? h('p', { class: 'failure' }, String(r.error)) : null));
  });
  const tell = (text, failed = false) => {
    state.hidden = false;
    state.className = failed ? 'failure' : '';
    state.textContent = text;
  };
  const updateButton = actionButton('Update now', async () => {
    if (!latest) {
      // Not checked yet, or nothing found: the check says whether there is
      // anything to update to.
      const r = await api('POST', '/api/self/check-update');
      if (!ctx.alive) return;
      if (!r.available) {
        const error = String(r.error ?? '');
        // A registry that could not be reached was not asked: its text says
        // so and names the registry, and it is no answer that nothing is new.
        if (error.startsWith("couldn't reach registry")) {
          tell(error.charAt(0).toUpperCase() + error.slice(1) + '.', true);
        } else {
          tell('There is nothing to update to' + (error ? ': ' + error : '') + '.', Boolean(error));
        }
        return;
      }
      latest = String(r.latest_version ?? '');
    }
    if (!confirm('Update the daemon' + (latest ? ' to ' + latest : '') + ' and restart it?')) return;
    const what = latest || 'the update';
    let before;
    let beforeAt;
    try {
      before = await api('GET', '/api/self');
      beforeAt = performance.now();
      tell('Installing ' + what + '…');
      await api('POST', '/api/self/update', { version: latest });
    } catch (e) {
      tell('The update failed: ' + errorText(e) + '.', true);
      return;
    }
    tell('Installed ' + what + '; waiting for the daemon to start again…');
    const after = await awaitRestart(before, beforeAt, latest, () => tell('Installed ' + what + ', but the daemon has ' +
      'not answered again for ' + RESTART_PATIENCE_MS / 1000 + ' s; still waiting. Its log may tell why.', true));
    // A build that did not come up was replaced by the previous one: the
    // reloaded view shows the failure instead.
    const status = await api('GET', '/api/self/update-status').catch(() => ({}));
    if (!status.failure) {
      sessionStorage.setItem(UPDATED_NOTE, 'The daemon started again and runs version ' + String(after.version ?? '') + '.');
    }
    location.reload();
  });
  root.replaceChildren(...[h('h2', { class: 'section' }, 'Daemon'), updatedNote, failure, info, logLink,
    h('div', { class: 'toolbar' }, checkButton, updateButton), state, check, h('h2', { class: 'section' }, 'Settings'),
    config].filter(Boolean));
  daemonLogLink().then((link) => { if (ctx.alive) logLink.replaceChildren(h('div', {}, link)); }, () => {});
  api('GET', '/api/self/update-status').then((r) => {
    if (!ctx.alive) return;
    failure.textContent = String(r.failure ?? '');
    failure.hidden = failure.textContent === '';
  }, () => {});
  const showInfo = () => showInPlace(ctx, info, async () => {
    const s = await api('GET', '/api/self');
    return kv([
      ['Version', String(s.version ?? '')],
      ['OS', String(s.os ?? '')],
      ['Architecture', String(s.cpu || s.arch || '')],
      ['Configuration name', s.config_name ? String(s.config_name) : '(unset)'],
      ['Registry', String(s.registry_url ?? '')],
      ['Uptime', Math.floor((Number(s.uptime_seconds) || 0) / 60) + ' min'],
    ]);
  });
  showInfo();
  configTable(ctx, config, '/api/self/config', { appliesWhen: daemonSettingApplies, onSaved: showInfo, focus: field });
}
